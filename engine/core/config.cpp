#include "core/config.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "core/log.h"
#include "core/state.h"

namespace {

// What the readers of single values need to know while read_config runs.
struct config_reading {
    int line_no = 0;
    bool refused = false;
};
config_reading reading;

void refused() { reading.refused = true; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool only_blanks(const char *s) { return s[std::strspn(s, " \t")] == '\0'; }

// Blanks left at the end of a line are easy to miss, so they are never part of a value.
std::string without_trailing_blanks(const char *v) {
    std::string s(v);
    while (!s.empty() && is_blank(s.back())) s.pop_back();
    return s;
}

void upper8(char *s) {
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(toupper(static_cast<unsigned char>(s[i])));
}

void blank8(char *s) {
    std::memset(s, ' ', 8);
    s[8] = '\0';
}

// A whole decimal number with blanks around it; anything else is refused, never read as
// its leading digits.
bool int_value(const char *key, const char *v, long lo, long hi, const char *range, int &var) {
    const char *p = v + std::strspn(v, " \t");
    const char *digits = p + (*p == '+' || *p == '-');
    if (!isdigit(static_cast<unsigned char>(*digits))) {
        refuse_config_value(key, v, "not a whole number");
        return false;
    }
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(p, &end, 10);
    if (!only_blanks(end)) {
        refuse_config_value(key, v, "not a whole number");
        return false;
    }
    if (errno == ERANGE || n < lo || n > hi) {
        refuse_config_value(key, v, range);
        return false;
    }
    var = static_cast<int>(n);
    return true;
}

void path_value(const char *key, const char *v, char (&var)[261]) {
    if (std::strlen(v) > sizeof var - 1) {
        refuse_config_value(key, v, "longer than 260 characters");
        return;
    }
    std::memset(var, 0, sizeof var);
    std::strcpy(var, v);
    traceit("%s=[%s]\n", key, var);
}

// A dotted IPv4 address, whole: nothing cut off it and nothing after it.
void address_value(const char *key, const char *v, char (&var)[16]) {
    if (std::strcspn(v, " \t") == 0) {
        traceit("%s value [] invalid\n", key);
        refused();
        return;
    }
    const std::string s = without_trailing_blanks(v);
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) {
        refuse_config_value(key, v, "not an IPv4 address such as 192.168.1.10");
        return;
    }
    std::memset(var, 0, sizeof var);
    std::memcpy(var, s.data(), s.size());  // inet_pton takes at most 15 characters
    traceit("%s=[%s]\n", key, var);
}

void read_login_call(const char *v) {
    Engine &e = E();
    blank8(e.LOGIN_CALL);
    if (v[0] == ' ') {
        traceit("LOGIN_CALL: no spaces after the equal sign\n");
        refused();
        return;
    }
    const std::string s = without_trailing_blanks(v);
    if (s.size() > 8) {
        refuse_config_value("LOGIN_CALL", v, "at most 8 characters");
        return;
    }
    if (s.size() < 3) {
        traceit("LOGIN_CALL value [%s] invalid\n", s.c_str());
        refused();
        return;
    }
    std::memcpy(e.LOGIN_CALL, s.data(), s.size());
    upper8(e.LOGIN_CALL);
    traceit("LOGIN_CALL=[%s]\n", e.LOGIN_CALL);
}

void read_owner(const char *v) {
    Engine &e = E();
    blank8(e.OWNER);
    const size_t n = std::strcspn(v, " \t");
    if (n < 3 || n > 6) {
        traceit("OWNER value [%.*s] invalid\n", static_cast<int>(n), v);
        refused();
        return;
    }
    if (!only_blanks(v + n)) {
        refuse_config_value("OWNER", v, "one callsign of 3 to 6 characters");
        return;
    }
    std::memcpy(e.OWNER, v, n);
    upper8(e.OWNER);
    traceit("OWNER=[%s]\n", e.OWNER);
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
    const std::string s = without_trailing_blanks(v);
    if (s.empty() || s.size() > 8) {
        traceit("%s value [%s] invalid\n", k.name, v);
        // An empty value is how a site says "nobody"; a callsign that does not fit is a mistake.
        if (!s.empty()) refused();
        return;
    }
    std::memcpy(var, s.data(), s.size());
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

void read_link_at_startup(const char *v) {
    Engine &e = E();
    const std::string s = without_trailing_blanks(v);
    if (s.size() > sizeof e.LINK_AT_STARTUP - 1) {
        refuse_config_value("LINK_AT_STARTUP", v, "at most 8 characters");
        return;
    }
    std::memset(e.LINK_AT_STARTUP, 0, sizeof e.LINK_AT_STARTUP);
    std::memcpy(e.LINK_AT_STARTUP, s.data(), s.size());
    traceit("LINK_AT_STARTUP=[%s]\n", e.LINK_AT_STARTUP);
}

void read_delay(const char *key, const char *v, int &var, int below_one) {
    if (!int_value(key, v, INT_MIN, INT_MAX, "out of range", var)) return;
    if (var < 1) var = below_one;
    traceit("%s=[%d]\n", key, var);
}

struct required_key {
    const char *name;
    void (*read)(const char *v);
    bool list;  // a line per callsign, all of them taken
};

const required_key REQUIRED[] = {
    {"LOGIN_CALL", read_login_call, false},
    {"ONLY_ADMIN_LOGIN", [](const char *v) { config_boolean_value("ONLY_ADMIN_LOGIN", v, E().ONLY_ADMIN_LOGIN); },
     false},
    {"ONLY_LINK_UNLINK", [](const char *v) { config_boolean_value("ONLY_LINK_UNLINK", v, E().ONLY_LINK_UNLINK); },
     false},
    {"ADMIN", [](const char *v) { list_line(ADMIN_KEY, v, E().ADMIN, E().admin); }, true},
    {"LINK_UNLINK_USER",
     [](const char *v) { list_line(LINK_UNLINK_KEY, v, E().LINK_UNLINK_USER, E().link_unlink_user); }, true},
    {"OWNER", read_owner, false},
    {"RMT_XRF_PORT", [](const char *v) { config_port_value("RMT_XRF_PORT", v, E().RMT_XRF_PORT); }, false},
    {"RMT_REF_PORT", [](const char *v) { config_port_value("RMT_REF_PORT", v, E().RMT_REF_PORT); }, false},
    {"MY_TALVEX_IP", [](const char *v) { address_value("MY_TALVEX_IP", v, E().MY_TALVEX_IP); }, false},
    {"MY_TALVEX_PORT", [](const char *v) { config_port_value("MY_TALVEX_PORT", v, E().MY_TALVEX_PORT); }, false},
    {"TO_G2_EXTERNAL_IP", [](const char *v) { address_value("TO_G2_EXTERNAL_IP", v, E().TO_G2_EXTERNAL_IP); }, false},
    {"TO_G2_EXTERNAL_PORT", [](const char *v) { config_port_value("TO_G2_EXTERNAL_PORT", v, E().TO_G2_EXTERNAL_PORT); },
     false},
    {"QSO_DETAILS", [](const char *v) { config_boolean_value("QSO_DETAILS", v, E().QSO_DETAILS); }, false},
    {"GWYS", [](const char *v) { path_value("GWYS", v, E().GWYS); }, false},
    {"STATUS_FILE", [](const char *v) { path_value("STATUS_FILE", v, E().STATUS_FILE); }, false},
    {"DELAY_BETWEEN", [](const char *v) { read_delay("DELAY_BETWEEN", v, E().DELAY_BETWEEN, 20); }, false},
    {"RPTR_ACK", [](const char *v) { config_boolean_value("RPTR_ACK", v, E().RPTR_ACK); }, false},
    {"ANNOUNCE", [](const char *v) { config_boolean_value("ANNOUNCE", v, E().ANNOUNCE); }, false},
    {"ANNOUNCE_DIR", [](const char *v) { path_value("ANNOUNCE_DIR", v, E().ANNOUNCE_DIR); }, false},
    {"SHELL_BIN", [](const char *v) { path_value("SHELL_BIN", v, E().SHELL_BIN); }, false},
    {"DELAY_BEFORE", [](const char *v) { read_delay("DELAY_BEFORE", v, E().DELAY_BEFORE, 1); }, false},
    {"LINK_AT_STARTUP", read_link_at_startup, false},
    // Negative: no limit.
    {"MAX_DONGLES",
     [](const char *v) {
         Engine &e = E();
         if (!int_value("MAX_DONGLES", v, INT_MIN, INT_MAX, "out of range", e.MAX_DONGLES)) return;
         traceit("MAX_DONGLES=[%d]\n", e.MAX_DONGLES);
         e.SAVED_MAX_DONGLES = e.MAX_DONGLES;
     },
     false},
};
constexpr int REQUIRED_COUNT = sizeof REQUIRED / sizeof REQUIRED[0];
static_assert(REQUIRED_COUNT == 23, "the configuration has 23 required keys");

int required_index(const char *key) {
    for (int i = 0; i < REQUIRED_COUNT; ++i)
        if (!std::strcmp(key, REQUIRED[i].name)) return i;
    return -1;
}

}  // namespace

void refuse_config_value(const char *key, const char *v, const char *reason) {
    // Enough of a long value to find it; the line number says where.
    const size_t shown = 80;
    traceit("%s value [%.*s%s] on line %d invalid: %s\n", key, static_cast<int>(shown), v,
            std::strlen(v) > shown ? "..." : "", reading.line_no, reason);
    refused();
}

// A UDP port: 0 would bind a port nobody knows or send to none.
void config_port_value(const char *key, const char *v, int &var) {
    if (int_value(key, v, 1, 65535, "a port is 1 to 65535", var)) traceit("%s=[%d]\n", key, var);
}

// Y or N; anything else ("yes", "y", "true", nothing) is refused rather than read as N.
void config_boolean_value(const char *key, const char *v, bool &var) {
    if (v[0] != 'Y' && v[0] != 'N') {
        refuse_config_value(key, v, "Y or N");
        return;
    }
    var = v[0] == 'Y';
    traceit("%s=[%c]\n", key, v[0]);
}

const char *listen_address_problem(const char *v, std::string &ip, int &port) {
    const char *colon = std::strrchr(v, ':');
    if (!colon || colon == v) return "expected address:port, such as 127.0.0.1:8080";
    ip.assign(v, colon - v);
    in_addr a{};
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return "the address is not a numeric IPv4 address";
    // Requests are answered only when they name the address listened on, so it must be one.
    if (a.s_addr == htonl(INADDR_ANY)) return "name the address to listen on, not 0.0.0.0";
    const char *digits = colon + 1;
    if (!isdigit(static_cast<unsigned char>(*digits))) return "the port is not a number";
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(digits, &end, 10);
    if (*end != '\0') return "the port is not a number";
    if (errno == ERANGE || n < 1 || n > 65535) return "a port is 1 to 65535";
    port = static_cast<int>(n);
    return nullptr;
}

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
    FILE *f = open_text_file(path);
    if (!f) {
        traceit("Failed to open file %s\n", path);
        return false;
    }
    traceit("Reading file %s\n", path);

    reading = config_reading{};
    int first_line[REQUIRED_COUNT] = {};  // 0: not given
    std::map<std::string, int> optional_first_line;  // only known keys: as many as there are
    text_lines lines(f, path);
    char *const line = lines.line;
    while (lines.next()) {
        reading.line_no = lines.line_no;
        if (std::strchr(line, '#')) continue;
        char *eq = std::strchr(line, '=');
        if (!eq) continue;
        *eq = '\0';
        const char *key = line;
        const char *v = eq + 1;

        // A second line for a key is refused, not taken over the first: either may be the one meant.
        const int k = required_index(key);
        int *first = k >= 0 ? &first_line[k] : nullptr;
        if (!first) {
            auto seen = optional_first_line.find(key);
            if (seen != optional_first_line.end()) first = &seen->second;
        }
        if (first && *first && !(k >= 0 && REQUIRED[k].list)) {
            traceit("Key %s repeated on line %d (first on line %d)\n", key, lines.line_no, *first);
            refused();
            continue;
        }
        if (k >= 0) {
            if (!first_line[k]) first_line[k] = lines.line_no;
            REQUIRED[k].read(v);
        } else if (read_optional_key(key, v)) {
            optional_first_line.emplace(key, lines.line_no);
        }
    }
    fclose(f);
    for (int i = 0; i < REQUIRED_COUNT; ++i)
        if (!first_line[i]) {
            traceit("Key %s missing\n", REQUIRED[i].name);
            refused();
        }
    if (reading.refused) {
        traceit("Configuration file %s invalid\n", path);
        return false;
    }
    return true;
}
