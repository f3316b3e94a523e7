// SPDX-License-Identifier: GPL-2.0-or-later
#include "core/config_check.h"

#include <arpa/inet.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/link_target.h"
#include "core/state.h"
#include "core/text.h"

namespace {

// Judges a parsed configuration against the machine it is to run on. config_site_faults passes one
// shared collector through the check functions in turn; each appends faults stamped with the
// config path and the line of the key concerned, and the result is sorted by line. check_paths
// tests files with the rights of the running process, while check_user works out another user's
// rights from mode bits through user_cannot. The gateway list in E() must be loaded before the
// address and target checks read it. The collector holds its scope by reference, so it must not
// outlive it.
struct faults {
    const check_scope &scope;
    config_faults out;
    void add(fault_level level, const char *key, const std::string &why) {
        out.push_back(config_fault{level, scope.config_path, scope.line_of(key), std::string(key) + " " + why});
    }
    void error(const char *key, const std::string &why) { add(fault_level::error, key, why); }
    void warn(const char *key, const std::string &why) { add(fault_level::warning, key, why); }
    int line(const char *key) const { return scope.line_of(key); }
};

// Made by the service unit at every start (RuntimeDirectory, StateDirectory, LogsDirectory),
// for its user: missing before the first start is no fault.
bool made_by_the_service(const std::string &folder) {
    // Exact text only: a subfolder, or the same folder written with a trailing slash, does not
    // match.
    return folder == "/run/talvex" || folder == "/var/lib/talvex" || folder == "/var/log/talvex";
}

std::string folder_of(const std::string &path) {
    // Works on the text alone: "status.txt" gives ".", "/status.txt" gives "/",
    // "/run/talvex/s.json" gives "/run/talvex".
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string user_name(uid_t id) {
    // The entry lives in static storage that a later lookup may overwrite, so the name is copied
    // out at once. An id without an entry is shown as its number.
    const passwd *p = getpwuid(id);
    return p ? p->pw_name : std::to_string(id);
}

std::string group_name(gid_t id) {
    const group *g = getgrgid(id);
    return g ? g->gr_name : std::to_string(id);
}

std::string owners(const struct stat &st) {
    char mode[8];
    // 07777 drops the file type and keeps at most four octal digits, so eight bytes are enough:
    // st_mode 0100640 prints as 0640.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("mode ") + mode + ", owner " + user_name(st.st_uid) + ", group " + group_name(st.st_gid);
}

// Whether the permission bits let u do all of want (R_OK, W_OK, X_OK) with the file.
bool bits_allow(const service_user &u, const struct stat &st, int want) {
    if (u.uid == 0) return true;
    int shift = 0;  // others
    // One class alone decides, as in the kernel: an owner is held to the owner bits even where the
    // group's would allow more. With mode 0640 and a matching group, shift 3 leaves 4, which
    // grants R_OK (4) but not W_OK (2).
    if (st.st_uid == u.uid) {
        shift = 6;
    } else {
        for (gid_t g : u.groups)
            if (g == st.st_gid) shift = 3;
    }
    const int bits = static_cast<int>((st.st_mode >> shift) & 7);
    return (bits & want) == want;
}

const char *verb_of(int want) {
    // With several bits in want the first match names them all: write before read, read before
    // run.
    if (want & W_OK) return "write";
    if (want & R_OK) return "read";
    return "run";
}

// The ports talvex binds on MY_TALVEX_IP, each of them once.
struct port_key {
    const char *key;
    // A pointer to member, so that one constant table serves whichever config is being checked.
    int config::*port;
};
constexpr port_key BOUND_PORTS[] = {
    {"RMT_XRF_PORT", &config::RMT_XRF_PORT},
    {"RMT_REF_PORT", &config::RMT_REF_PORT},
    {"RMT_DCS_PORT", &config::RMT_DCS_PORT},
    {"MY_TALVEX_PORT", &config::MY_TALVEX_PORT},
};

// The keys naming a file or folder, and what talvex does with it (replace: writes a new
// file beside it and renames it over).
enum class use { read, write, replace, socket, run, folder };
struct named_path {
    const char *key;
    // Borrowed from the config, not copied: the list is good only while that config lives.
    const char *path;
    use how;
    // An empty path is an error when this is set; otherwise the key is just skipped.
    bool required;
};

// The order shows in the output: when two keys name one file, check_paths puts the fault on the
// later one.
std::vector<named_path> paths_of(const config &c) {
    return {
        {"GWYS", c.GWYS, use::read, true},
        {"STATUS_FILE", c.STATUS_FILE, use::write, true},
        {"ANNOUNCE_DIR", c.ANNOUNCE_DIR, use::folder, true},
        {"SHELL_BIN", c.SHELL_BIN, use::run, true},
        {"STATUS_JSON", c.STATUS_JSON, use::replace, false},
        {"DASHBOARD_TOKEN_FILE", c.DASHBOARD_TOKEN_FILE, use::read, false},
        {"CONTROL_SOCKET", c.CONTROL_SOCKET, use::socket, false},
        {"MQTT_CAFILE", c.MQTT_CAFILE, use::read, false},
        {"ACCESS_LIST", c.ACCESS_LIST, use::read, false},
    };
}

// Two keys naming one file: the same text, or the same file under two names.
bool same_file(const char *a, const char *b) {
    // Comparing the text first catches two equal names of a file that does not exist yet; device
    // and inode then catch links and other spellings.
    if (std::strcmp(a, b) == 0) return true;
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino &&
           !S_ISDIR(sa.st_mode);
}

// A path that fails a test of its own gets no further tests, but a clash with another key does not
// end them, so one key can draw two faults.
void check_paths(faults &f, const config &c) {
    const std::vector<named_path> paths = paths_of(c);
    for (size_t i = 0; i < paths.size(); ++i) {
        const named_path &p = paths[i];
        if (!p.path[0]) {
            if (p.required) f.error(p.key, "is empty: it must name its file or folder");
            continue;
        }
        // Looking only at earlier entries reports each pair once. If GWYS and ACCESS_LIST name the
        // same file, the fault goes to ACCESS_LIST and quotes the line of GWYS.
        for (size_t j = 0; j < i && p.how != use::folder; ++j) {
            const named_path &o = paths[j];
            if (o.how != use::folder && o.path[0] && same_file(p.path, o.path))
                f.error(p.key, std::string(p.path) + " is the file " + o.key + " names too (line " +
                                   std::to_string(f.line(o.key)) + "): give each its own");
        }
        struct stat st;
        const bool there = stat(p.path, &st) == 0;
        if (p.how == use::folder) {
            if (!there)
                f.warn(p.key, std::string(p.path) + ": " + std::strerror(errno) + " (no announcement can be played)");
            else if (!S_ISDIR(st.st_mode))
                f.error(p.key, std::string(p.path) + " is not a folder");
            continue;
        }
        if (there && S_ISDIR(st.st_mode)) {
            f.error(p.key, std::string(p.path) + " is a folder, not a file");
            continue;
        }
        // access() answers for the real user of the process doing the check, not for the service's
        // user; check_user covers that one.
        if (p.how == use::run && access(p.path, X_OK) != 0) {
            f.warn(p.key, std::string(p.path) + ": " + std::strerror(errno) + " (no command can be run)");
            continue;
        }
        // Files that are only read, and a program that passed, end here: a missing one to be read
        // draws no fault from this function.
        if (p.how != use::write && p.how != use::replace && p.how != use::socket) continue;
        // A file talvex makes: its folder must be there.
        const std::string folder = folder_of(p.path);
        struct stat fs;
        const char *what = p.how == use::socket ? "the socket cannot be made" : "the file cannot be written";
        if (stat(folder.c_str(), &fs) != 0) {
            // Only a folder that does not exist is excused; one that stat cannot reach for another
            // reason still draws the warning.
            if (errno == ENOENT && made_by_the_service(folder)) continue;
            f.warn(p.key, std::string(p.path) + ": its folder " + folder + ": " + std::strerror(errno) + " (" + what + ")");
        } else if (!S_ISDIR(fs.st_mode)) {
            f.warn(p.key, std::string(p.path) + ": " + folder + " is not a folder (" + what + ")");
        }
    }
}

// A shared port is an error, reported on the later key of the pair; a privileged one is only a
// warning. DASHBOARD is not in BOUND_PORTS, so it takes part in the second test alone.
void check_ports(faults &f, const config &c) {
    // Every one is bound on MY_TALVEX_IP (and the link ports on MY_TALVEX_IP6): one each.
    for (size_t i = 0; i < sizeof BOUND_PORTS / sizeof BOUND_PORTS[0]; ++i)
        for (size_t j = 0; j < i; ++j)
            if (c.*BOUND_PORTS[i].port == c.*BOUND_PORTS[j].port)
                f.error(BOUND_PORTS[i].key, std::to_string(c.*BOUND_PORTS[i].port) + " is also " + BOUND_PORTS[j].key +
                                                " (line " + std::to_string(f.line(BOUND_PORTS[j].key)) +
                                                "): both would bind " + peer_host(c.MY_TALVEX_IP) + ":" +
                                                std::to_string(c.*BOUND_PORTS[i].port) + "; give each its own port");

    // A port below this one takes a privilege the service does not have.
    int unprivileged = 1024;
    if (FILE *p = std::fopen("/proc/sys/net/ipv4/ip_unprivileged_port_start", "r")) {
        // The kernel's value replaces 1024 when it can be read. With 80 there, port 80 passes and
        // port 79 is warned about.
        if (std::fscanf(p, "%d", &unprivileged) != 1) unprivileged = 1024;
        std::fclose(p);
    }
    const auto privileged = [&](const char *key, int port) {
        if (port > 0 && port < unprivileged)
            f.warn(key, std::to_string(port) + " is below " + std::to_string(unprivileged) +
                            ": talvex.service runs without the privilege to bind it, so it would not start");
    };
    for (const port_key &k : BOUND_PORTS) privileged(k.key, c.*k.port);
    if (!c.DASHBOARD.empty()) privileged("DASHBOARD", c.DASHBOARD.port);
}

bool is_loopback(const std::string &host) {
    in_addr a4;
    in6_addr a6;
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
    // Names are not resolved: any name but this one counts as elsewhere.
    return host == "localhost";
}

bool is_ipv6(const std::string &host) {
    in6_addr a6;
    // True for a literal address only; a host name gives false whatever it resolves to.
    return inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

void check_addresses(faults &f, const config &c) {
    if (c.TO_G2_EXTERNAL_IP.valid() && peer_host(c.TO_G2_EXTERNAL_IP) == "0.0.0.0")
        f.error("TO_G2_EXTERNAL_IP", "0.0.0.0 is no address to send to: give the local gateway's address "
                                     "(127.0.0.1 when it runs on this machine)");

    // From a loopback address the kernel sends to loopback only: links elsewhere time out.
    struct family {
        const char *key;
        const peer_addr &address;
        bool v6;
    };
    const family families[] = {{"MY_TALVEX_IP", c.MY_TALVEX_IP, false}, {"MY_TALVEX_IP6", c.MY_TALVEX_IP6, true}};
    for (const family &fam : families) {
        if (!fam.address.valid()) continue;
        const std::string mine = peer_host(fam.address);
        if (!is_loopback(mine)) continue;
        int elsewhere = 0;
        std::string example;
        // Counts the systems this address cannot reach. Loopback hosts are left out, and so are
        // literal addresses of the other family: for MY_TALVEX_IP an IPv6 literal is skipped and a
        // dotted address counts. A host name counts for both.
        for (const auto &kv : E().gwy_list) {
            const std::string &host = kv.second.host;
            // A host name may have addresses of either family.
            if (is_loopback(host) || (is_ipv6(host) != fam.v6 && (is_ipv6(host) || inet_addr(host.c_str()) != INADDR_NONE)))
                continue;
            // The count is zero only for the first system found, so that one becomes the example
            // in the message.
            if (elsewhere++ == 0) example = std::string(trim_blanks(kv.first.c_str())) + " at " + host;
        }
        if (elsewhere)
            f.warn(fam.key, mine + " is a loopback address, but " + std::to_string(elsewhere) +
                                (elsewhere == 1 ? " system" : " systems") + " of the gateway list " +
                                (elsewhere == 1 ? "is" : "are") + " elsewhere (" + example +
                                "): the kernel sends nothing there from it, so those links time out; give this "
                                "machine's address, or " +
                                (fam.v6 ? "::" : "0.0.0.0") + " for every address");
    }
}

void check_targets(faults &f, const config &c) {
    const std::pair<const char *, const link_target *> homes[] = {
        {"HOME_A", &c.HOME_A}, {"HOME_B", &c.HOME_B}, {"HOME_C", &c.HOME_C}};
    for (const auto &h : homes) {
        const link_target &t = *h.second;
        // The lookup uses the call as stored; blanks are trimmed for messages only. A target left
        // unset is no fault.
        if (!t.empty() && !E().gwy_list.count(t.call))
            f.warn(h.first, "names " + link_target_text(t) + ", a system the gateway list " + c.GWYS +
                                " lacks: the module cannot go home to it");
    }
    if (!c.LINK_AT_STARTUP.empty() && !E().gwy_list.count(c.LINK_AT_STARTUP.call))
        f.warn("LINK_AT_STARTUP", "names " + std::string(trim_blanks(c.LINK_AT_STARTUP.call)) + ", a system the gateway list " +
                                      c.GWYS + " lacks: no link is made at start-up");
    // With an empty list each target set above has already drawn its own warning; this one names
    // the common cause.
    if (E().gwy_list.empty())
        f.warn("GWYS", std::string(c.GWYS) + " holds no system: no module can be linked and no system can link in");
}

// line_of gives 0 for a key the file does not contain, so the MQTT keys are warned about only when
// someone wrote them, not for their defaults.
void check_others(faults &f, const config &c) {
    // Set, but with nothing to act on they change nothing.
    if (!c.MQTT_HOST[0])
        for (const char *key : {"MQTT_PORT", "MQTT_TOPIC", "MQTT_USERNAME", "MQTT_PASSWORD", "MQTT_CAFILE"})
            if (f.line(key)) f.warn(key, "is set but MQTT_HOST is not: nothing is published, so it has no effect");
    if (c.PREFER_IPV6 && !c.MY_TALVEX_IP6.valid()) f.warn("PREFER_IPV6", "is Y but MY_TALVEX_IP6 is not set: every link stays on IPv4");
    if (c.ANNOUNCE_TIME && !c.ANNOUNCE) f.warn("ANNOUNCE_TIME", "is set but ANNOUNCE is N: the time is never announced");
    if (c.MAX_DONGLES < 0) f.warn("MAX_DONGLES", "is below 0: no limit on dongle users");
    // The two MQTT errors need a host: without one these keys do nothing, and the loop above has
    // already said so.
    if (c.MQTT_HOST[0] && c.MQTT_PASSWORD[0] && !c.MQTT_USERNAME[0])
        f.error("MQTT_PASSWORD", "is set without MQTT_USERNAME");
    if (c.MQTT_HOST[0] && c.MQTT_CAFILE[0] && access(c.MQTT_CAFILE, R_OK) != 0)
        f.error("MQTT_CAFILE", std::string(c.MQTT_CAFILE) + " cannot be read: " + std::strerror(errno));
}

// What the service's user must be able to do with each file, when --check runs as root.
void check_user(faults &f, const config &c, const service_user &u) {
    const std::string why = user_cannot(u, f.scope.config_path, R_OK);
    if (!why.empty())
        f.out.push_back(config_fault{fault_level::warning, f.scope.config_path, 0,
                                     "the user " + u.name + " cannot read this file: " + why});
    for (const named_path &p : paths_of(c)) {
        if (!p.path[0]) continue;
        // Used only for paths judged by themselves. A replaced file or a socket falls through to
        // W_OK here, but its folder is asked for W_OK | X_OK below, as adding a name to a folder
        // takes both.
        const int want = p.how == use::read ? R_OK : p.how == use::run ? X_OK : p.how == use::folder ? R_OK | X_OK : W_OK;
        // A file made anew, or a socket: what counts is its folder (a missing one is a fault of its own).
        const bool by_folder = p.how == use::replace || p.how == use::socket;
        struct stat fs;
        if (by_folder && stat(folder_of(p.path).c_str(), &fs) != 0) continue;
        const std::string no =
            by_folder ? user_cannot(u, folder_of(p.path), W_OK | X_OK) : user_cannot(u, p.path, want);
        // The reason starts with "may not", so it reads on from the user's name.
        if (!no.empty()) f.warn(p.key, std::string(p.path) + ": the user " + u.name + " " + no);
    }
}

}  // namespace

bool find_service_user(const char *name, service_user &out) {
    const passwd *p = getpwnam(name);
    if (!p) return false;
    out.name = p->pw_name;
    out.uid = p->pw_uid;
    const gid_t primary = p->pw_gid;
    int n = 32;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    // When 32 entries are too few, the call fails and leaves the needed count in n, which sizes
    // the second try. If that fails as well, n = 0 leaves just the primary group.
    if (getgrouplist(out.name.c_str(), primary, groups.data(), &n) < 0) {
        groups.resize(static_cast<size_t>(n));
        if (getgrouplist(out.name.c_str(), primary, groups.data(), &n) < 0) n = 0;
    }
    groups.resize(static_cast<size_t>(n));
    // getgrouplist returns the primary group among the others, so it is put first here and skipped
    // in the loop: primary 100 with {4, 100, 20} becomes {100, 4, 20}.
    out.groups.assign(1, primary);
    for (gid_t g : groups)
        if (g != primary) out.groups.push_back(g);
    return true;
}

std::string user_cannot(const service_user &u, const std::string &path, int want) {
    std::string full = path;
    // An empty answer means no objection, and is also given when nothing can be judged, as here or
    // when the working directory is unknown.
    if (full.empty()) return "";
    if (full[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) return "";
        full = std::string(cwd) + "/" + full;
    }
    // Each folder on the way must let the user in.
    for (size_t at = full.find('/', 1); at != std::string::npos; at = full.find('/', at + 1)) {
        const std::string folder = full.substr(0, at);
        struct stat st;
        if (stat(folder.c_str(), &st) != 0) return "";  // not there: the service makes it, or another fault says so
        if (!bits_allow(u, st, X_OK)) return "may not enter the folder " + folder + " (" + owners(st) + ")";
    }
    struct stat st;
    if (stat(full.c_str(), &st) != 0) {
        // Only a missing file that is to be written is judged further; a missing one to be read
        // gets no objection here.
        if (errno != ENOENT || !(want & W_OK) || made_by_the_service(full)) return "";
        // A file it makes: its folder must take new files.
        const std::string folder = folder_of(full);
        struct stat fs;
        if (stat(folder.c_str(), &fs) == 0 && !bits_allow(u, fs, W_OK | X_OK))
            return "may not make files in " + folder + " (" + owners(fs) + ")";
        return "";
    }
    if (S_ISDIR(st.st_mode)) {
        // For want R_OK | X_OK (5), group bits of 0750 give 5 and pass, while those of 0740 give 4
        // and are refused.
        if (bits_allow(u, st, want)) return "";
        return std::string(want & W_OK ? "may not make files in it" : "may not read it") + " (" + owners(st) + ")";
    }
    // A socket or another special file: its folder decides.
    if ((want & W_OK) && !S_ISREG(st.st_mode)) return "";
    if (!bits_allow(u, st, want)) return std::string("may not ") + verb_of(want) + " it (" + owners(st) + ")";
    return "";
}

config_faults config_site_faults(const config &c, const check_scope &s) {
    faults f{s, {}};
    // The sort below is stable, so the order of these calls decides the order of faults that share
    // a line.
    check_paths(f, c);
    check_ports(f, c);
    check_addresses(f, c);
    check_targets(f, c);
    check_others(f, c);
    if (s.user) check_user(f, c, *s.user);
    // In the order of the file: the faults of the whole file first, then line by line.
    std::stable_sort(f.out.begin(), f.out.end(),
                     [](const config_fault &a, const config_fault &b) { return a.line < b.line; });
    return f.out;
}
