#include "core/config.h"

#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "core/log.h"
#include "core/state.h"

namespace {

constexpr int REQUIRED_KEYS = 23;

bool yes(const char *v) { return v[0] == 'Y'; }

void upper8(char *s) {
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(toupper(static_cast<unsigned char>(s[i])));
}

void blank8(char *s) {
    std::memset(s, ' ', 8);
    s[8] = '\0';
}

// Leading decimal number; out-of-range values are clamped rather than overflowing.
int to_int(const char *v) {
    long n = strtol(v, nullptr, 10);
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

// A UDP port: a larger number would silently wrap to another port when bound or sent to.
bool port_value(const char *key, const char *v, int line_no, int &var) {
    const int n = to_int(v);
    if (n < 0 || n > 65535) {
        traceit("%s value [%s] on line %d invalid: a port is 0 to 65535\n", key, v, line_no);
        return false;
    }
    var = n;
    traceit("%s=[%d]\n", key, var);
    return true;
}

void copy_path(char *dst, const char *v) {
    std::memset(dst, 0, 261);
    std::strncpy(dst, v, 260);
}

// ADMIN and LINK_UNLINK_USER: one callsign per line, gathered into a set.
struct ListKey {
    const char *name;
    const char *added;
    const char *already;
    const char *failed;
};

const ListKey ADMIN_KEY{"ADMIN", "[%s] is now an administrator\n", "[%s] already an administrator\n",
                        "failed to add [%s] as an administrator\n"};
const ListKey LINK_UNLINK_KEY{"LINK_UNLINK_USER", "[%s] added to link_unlink_user list\n",
                              "[%s] already in link_unlink_user list\n", "failed to add [%s] to link_unlink_user list\n"};

void list_line(const ListKey &k, const char *v, char *var, std::set<std::string> &set) {
    blank8(var);
    const size_t n = std::strlen(v);
    if (n == 0 || n > 8) {
        traceit("%s value [%s] invalid\n", k.name, v);
        return;
    }
    std::memcpy(var, v, n);
    upper8(var);
    traceit("%s=[%s]\n", k.name, var);
    if (set.count(var)) {
        traceit(k.already, var);
        return;
    }
    if (set.insert(var).second)
        traceit(k.added, var);
    else
        traceit(k.failed, var);
}

bool address_value(const char *key, const char *v, char *var) {
    std::string s(v);
    auto sp = s.find(' ');
    if (sp != std::string::npos) s.resize(sp);
    if (s.empty()) {
        traceit("%s value [%s] invalid\n", key, s.c_str());
        return false;
    }
    std::memset(var, 0, 16);
    std::strncpy(var, s.c_str(), 15);
    traceit("%s=[%s]\n", key, var);
    return true;
}

}  // namespace

bool text_lines::next() {
    for (;;) {
        size_t n = 0;
        int c = EOF;
        bool too_long = false;
        while ((c = getc(f)) != EOF && c != '\n') {
            if (n + 1 < sizeof line)
                line[n++] = static_cast<char>(c);
            else
                too_long = true;  // the rest of the line is read and dropped with it
        }
        line[n] = '\0';
        if (c == EOF && n == 0 && !too_long) return false;
        ++line_no;
        if (too_long) {
            traceit("Line %d of %s is longer than %d characters, ignored\n", line_no, path,
                    static_cast<int>(sizeof line) - 1);
            continue;
        }
        line[strcspn(line, "\r")] = '\0';
        return true;
    }
}

FILE *open_text_file(const char *path) {
    FILE *f = fopen(path, "r");
    if (!f) return nullptr;
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        fclose(f);
        return nullptr;
    }
    return f;
}

bool read_config(const char *path) {
    Engine &e = E();
    FILE *f = open_text_file(path);
    if (!f) {
        traceit("Failed to open file %s\n", path);
        return false;
    }
    traceit("Reading file %s\n", path);

    int count = 0;
    bool admin_seen = false;
    bool link_unlink_seen = false;
    text_lines lines(f, path);
    char *const line = lines.line;
    const int &line_no = lines.line_no;
    while (lines.next()) {
        if (std::strchr(line, '#')) continue;
        char *eq = std::strchr(line, '=');
        if (!eq) continue;
        *eq = '\0';
        const char *key = line;
        const char *v = eq + 1;

        if (!std::strcmp(key, "LOGIN_CALL")) {
            blank8(e.LOGIN_CALL);
            if (v[0] == ' ') {
                traceit("LOGIN_CALL: no spaces after the equal sign\n");
                continue;
            }
            const size_t n = strnlen(v, 8);
            if (n < 3) {
                traceit("LOGIN_CALL value [%.8s] invalid\n", v);
                continue;
            }
            std::memcpy(e.LOGIN_CALL, v, n);
            upper8(e.LOGIN_CALL);
            traceit("LOGIN_CALL=[%s]\n", e.LOGIN_CALL);
            ++count;
        } else if (!std::strcmp(key, "ONLY_ADMIN_LOGIN")) {
            e.ONLY_ADMIN_LOGIN = yes(v);
            // Boolean echoes show the first character; "%.1s" shows nothing for an
            // empty value instead of writing a NUL byte into the log.
            traceit("ONLY_ADMIN_LOGIN=[%.1s]\n", v);
            ++count;
        } else if (!std::strcmp(key, "ONLY_LINK_UNLINK")) {
            e.ONLY_LINK_UNLINK = yes(v);
            traceit("ONLY_LINK_UNLINK=[%.1s]\n", v);
            ++count;
        } else if (!std::strcmp(key, "ADMIN")) {
            if (!admin_seen) ++count;
            admin_seen = true;
            list_line(ADMIN_KEY, v, e.ADMIN, e.admin);
        } else if (!std::strcmp(key, "LINK_UNLINK_USER")) {
            if (!link_unlink_seen) ++count;
            link_unlink_seen = true;
            list_line(LINK_UNLINK_KEY, v, e.LINK_UNLINK_USER, e.link_unlink_user);
        } else if (!std::strcmp(key, "OWNER")) {
            blank8(e.OWNER);
            const size_t n = std::strcspn(v, " ");
            if (n < 3 || n > 6) {
                traceit("OWNER value [%.*s] invalid\n", static_cast<int>(n), v);
                continue;
            }
            std::memcpy(e.OWNER, v, n);
            upper8(e.OWNER);
            traceit("OWNER=[%s]\n", e.OWNER);
            ++count;
        } else if (!std::strcmp(key, "RMT_XRF_PORT")) {
            if (port_value("RMT_XRF_PORT", v, line_no, e.RMT_XRF_PORT)) ++count;
        } else if (!std::strcmp(key, "RMT_REF_PORT")) {
            if (port_value("RMT_REF_PORT", v, line_no, e.RMT_REF_PORT)) ++count;
        } else if (!std::strcmp(key, "MY_TALVEX_IP")) {
            if (address_value("MY_TALVEX_IP", v, e.MY_TALVEX_IP)) ++count;
        } else if (!std::strcmp(key, "MY_TALVEX_PORT")) {
            if (port_value("MY_TALVEX_PORT", v, line_no, e.MY_TALVEX_PORT)) ++count;
        } else if (!std::strcmp(key, "TO_G2_EXTERNAL_IP")) {
            if (address_value("TO_G2_EXTERNAL_IP", v, e.TO_G2_EXTERNAL_IP)) ++count;
        } else if (!std::strcmp(key, "TO_G2_EXTERNAL_PORT")) {
            if (port_value("TO_G2_EXTERNAL_PORT", v, line_no, e.TO_G2_EXTERNAL_PORT)) ++count;
        } else if (!std::strcmp(key, "QSO_DETAILS")) {
            e.QSO_DETAILS = yes(v);
            traceit("QSO_DETAILS=[%.1s]\n", v);
            ++count;
        } else if (!std::strcmp(key, "GWYS")) {
            copy_path(e.GWYS, v);
            traceit("GWYS=[%s]\n", e.GWYS);
            ++count;
        } else if (!std::strcmp(key, "STATUS_FILE")) {
            copy_path(e.STATUS_FILE, v);
            traceit("STATUS_FILE=[%s]\n", e.STATUS_FILE);
            ++count;
        } else if (!std::strcmp(key, "DELAY_BETWEEN")) {
            e.DELAY_BETWEEN = to_int(v);
            if (e.DELAY_BETWEEN < 1) e.DELAY_BETWEEN = 20;
            traceit("DELAY_BETWEEN=[%d]\n", e.DELAY_BETWEEN);
            ++count;
        } else if (!std::strcmp(key, "RPTR_ACK")) {
            e.RPTR_ACK = yes(v);
            traceit("RPTR_ACK=[%.1s]\n", v);
            ++count;
        } else if (!std::strcmp(key, "ANNOUNCE")) {
            e.ANNOUNCE = yes(v);
            traceit("ANNOUNCE=[%.1s]\n", v);
            ++count;
        } else if (!std::strcmp(key, "ANNOUNCE_DIR")) {
            copy_path(e.ANNOUNCE_DIR, v);
            traceit("ANNOUNCE_DIR=[%s]\n", e.ANNOUNCE_DIR);
            ++count;
        } else if (!std::strcmp(key, "SHELL_BIN")) {
            copy_path(e.SHELL_BIN, v);
            traceit("SHELL_BIN=[%s]\n", e.SHELL_BIN);
            ++count;
        } else if (!std::strcmp(key, "DELAY_BEFORE")) {
            e.DELAY_BEFORE = to_int(v);
            if (e.DELAY_BEFORE < 1) e.DELAY_BEFORE = 1;
            traceit("DELAY_BEFORE=[%d]\n", e.DELAY_BEFORE);
            ++count;
        } else if (!std::strcmp(key, "LINK_AT_STARTUP")) {
            std::memset(e.LINK_AT_STARTUP, 0, sizeof e.LINK_AT_STARTUP);
            std::strncpy(e.LINK_AT_STARTUP, v, 8);
            traceit("LINK_AT_STARTUP=[%s]\n", e.LINK_AT_STARTUP);
            ++count;
        } else if (!std::strcmp(key, "MAX_DONGLES")) {
            e.MAX_DONGLES = to_int(v);
            traceit("MAX_DONGLES=[%d]\n", e.MAX_DONGLES);
            e.SAVED_MAX_DONGLES = e.MAX_DONGLES;
            ++count;
        } else {
            (void)read_optional_key(key, v);
        }
    }
    fclose(f);
    if (count != REQUIRED_KEYS) {
        traceit("Configuration file %s invalid\n", path);
        return false;
    }
    return true;
}
