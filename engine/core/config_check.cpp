// SPDX-License-Identifier: GPL-2.0-or-later
#include "core/config_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/link_target.h"
#include "core/log.h"
#include "core/state.h"
#include "core/text.h"

namespace {

// The line a key was given on; 0 when it was not.
int line_of(const config &c, const char *key) {
    const std::vector<int> &lines = c.given_on;
    const config_key *k = config_key_named(key);
    const size_t i = k ? static_cast<size_t>(k - CONFIG_KEYS) : lines.size();
    return i < lines.size() ? lines[i] : 0;
}

struct warner {
    const config &c;
    int count = 0;
    void operator()(const char *key, const std::string &why) {
        ++count;
        log_line("line %d: %s %s\n", line_of(c, key), key, why.c_str());
    }
};

// Made by the service unit at every start (RuntimeDirectory, StateDirectory, LogsDirectory):
// missing before the first start is no fault.
bool made_by_the_service(const std::string &folder) {
    return folder == "/run/talvex" || folder == "/var/lib/talvex" || folder == "/var/log/talvex";
}

std::string folder_of(const char *path) {
    const char *slash = std::strrchr(path, '/');
    if (!slash) return ".";
    return slash == path ? "/" : std::string(path, static_cast<size_t>(slash - path));
}

// A file talvex writes: its folder must be there.
void check_folder(warner &warn, const char *key, const char *path) {
    if (!path[0]) return;
    const std::string folder = folder_of(path);
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT && made_by_the_service(folder)) return;
        warn(key, std::string(path) + ": its folder " + folder + ": " + std::strerror(errno) +
                      " (the file cannot be written)");
    } else if (!S_ISDIR(st.st_mode)) {
        warn(key, std::string(path) + ": " + folder + " is not a folder (the file cannot be written)");
    }
}

void check_home(warner &warn, const char *key, const link_target &t, const char *gwys) {
    if (t.empty() || E().gwy_list.count(t.call)) return;
    warn(key, "names " + link_target_text(t) + ", a system the gateway list " + gwys +
                  " lacks: the module cannot go home to it");
}

}  // namespace

int config_sense_warnings(const config &c) {
    warner warn{c};
    check_home(warn, "HOME_A", c.HOME_A, c.GWYS);
    check_home(warn, "HOME_B", c.HOME_B, c.GWYS);
    check_home(warn, "HOME_C", c.HOME_C, c.GWYS);
    if (!c.LINK_AT_STARTUP.empty() && !E().gwy_list.count(c.LINK_AT_STARTUP.call))
        warn("LINK_AT_STARTUP", "names " + std::string(trim_blanks(c.LINK_AT_STARTUP.call)) + ", a system the gateway list " +
                                    c.GWYS + " lacks: no link is made at start-up");

    // Set, but with nothing to act on they change nothing.
    if (!c.MQTT_HOST[0])
        for (const char *key : {"MQTT_PORT", "MQTT_TOPIC", "MQTT_USERNAME", "MQTT_PASSWORD", "MQTT_CAFILE"})
            if (line_of(c, key)) warn(key, "is set but MQTT_HOST is not: nothing is published, so it has no effect");
    if (c.PREFER_IPV6 && !c.MY_TALVEX_IP6[0])
        warn("PREFER_IPV6", "is Y but MY_TALVEX_IP6 is not set: every link stays on IPv4");

    struct stat st;
    if (c.ANNOUNCE_DIR[0]) {
        if (stat(c.ANNOUNCE_DIR, &st) != 0)
            warn("ANNOUNCE_DIR", std::string(c.ANNOUNCE_DIR) + ": " + std::strerror(errno) +
                                     " (no announcement can be played)");
        else if (!S_ISDIR(st.st_mode))
            warn("ANNOUNCE_DIR", std::string(c.ANNOUNCE_DIR) + ": not a folder (no announcement can be played)");
    }
    if (c.SHELL_BIN[0] && access(c.SHELL_BIN, X_OK) != 0)
        warn("SHELL_BIN", std::string(c.SHELL_BIN) + ": " + std::strerror(errno) + " (no command can be run)");
    check_folder(warn, "STATUS_FILE", c.STATUS_FILE);
    check_folder(warn, "STATUS_JSON", c.STATUS_JSON);

    if (c.MAX_DONGLES < 0)
        warn("MAX_DONGLES", "is below 0: no limit on dongle users");
    return warn.count;
}
