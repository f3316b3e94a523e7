#include "core/gwys.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/log.h"
#include "core/resolve.h"
#include "core/state.h"

namespace {
// Next field separated by spaces (only the space character separates).
bool next_field(const char *&p, std::string &out) {
    while (*p == ' ') ++p;
    if (!*p) return false;
    const char *start = p;
    while (*p && *p != ' ') ++p;
    out.assign(start, p - start);
    return true;
}
}  // namespace

bool load_gwys(const char *path) {
    Engine &e = E();
    traceit("Trying to open file %s\n", path);
    FILE *f = open_text_file(path);
    if (!f) {
        traceit("Failed to open file %s\n", path);
        return false;
    }
    traceit("Opened file %s OK\n", path);

    std::string call, host, port;
    text_lines lines(f, path);
    char *const line = lines.line;
    const int &line_no = lines.line_no;
    while (lines.next()) {
        if (std::strchr(line, '#')) {
            traceit("Comment line:[%s]\n", line);
            continue;
        }
        const char *p = line;
        if (!next_field(p, call)) continue;
        if (call.size() > 8 || call.size() < 3) {
            traceit("Invalid call [%s]\n", call.c_str());
            continue;
        }
        char key[9];
        std::memset(key, ' ', 8);
        key[8] = '\0';
        std::memcpy(key, call.data(), call.size());
        for (int i = 0; i < 8; ++i) key[i] = static_cast<char>(toupper(static_cast<unsigned char>(key[i])));
        if (std::memcmp(key, e.OWNER, 8) == 0) {
            traceit("Call [%s] will not be loaded\n", key);
            continue;
        }
        if (!next_field(p, host)) {
            traceit("Call [%s] has no host\n", key);
            continue;
        }
        if (host.size() > 64) host.resize(64);
        if (host == "0.0.0.0") {
            traceit("call %s has invalid host %s\n", key, host.c_str());
            continue;
        }
        if (!next_field(p, port)) {
            traceit("Call [%s] has no port\n", key);
            continue;
        }
        if (port.size() > 5) {
            traceit("call %s has invalid port [%s]\n", key, port.c_str());
            continue;
        }
        // A number above 65535 would wrap to another port when the link is made (the link
        // request reads the leading digits).
        if (std::strtol(port.c_str(), nullptr, 10) > 65535 && port[0] >= '0' && port[0] <= '9') {
            traceit("call %s has invalid port [%s] on line %d\n", key, port.c_str(), line_no);
            continue;
        }
        const std::string payload = host + " " + port;
        if (e.gwy_list.count(key)) {
            traceit("Call [%s] is duplicate\n", key);
            continue;
        }
        if (e.gwy_list.emplace(key, payload).second)
            traceit("Added Call=[%s], payload=[%s]\n", key, payload.c_str());
        else
            traceit("Failed to add: Call=[%s], payload=[%s]\n", key, payload.c_str());
    }
    fclose(f);
    traceit("Added %d gateways\n", static_cast<int>(e.gwy_list.size()));
    resolver_list_changed();
    return true;
}
