// SPDX-License-Identifier: GPL-2.0-or-later
#include "core/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "core/log.h"
#include "core/text.h"

namespace {

std::string formatted(const char *fmt, va_list ap) {
    char msg[LOG_LINE_SIZE];
    vsnprintf(msg, sizeof msg, fmt, ap);
    return msg;
}

}  // namespace

void config_reader::say(const char *fmt, ...) {
    if (quiet) return;
    va_list ap;
    va_start(ap, fmt);
    messages.push_back(formatted(fmt, ap));
    va_end(ap);
}

void config_reader::problem(const char *fmt, ...) {
    refused = true;
    if (quiet) return;
    va_list ap;
    va_start(ap, fmt);
    messages.push_back(formatted(fmt, ap));
    va_end(ap);
    problems.push_back(messages.back());
}

void config_reader::refuse(const char *key, const char *v, const char *reason) {
    // Enough of a long value to find it, escaped, as the file may hold any bytes; the line
    // number says where.
    const size_t shown = 80, n = std::strlen(v);
    char value[4 * 80 + 4];
    const size_t k = escape_text(v, std::min(n, shown), value, sizeof value - 4);
    std::strcpy(value + k, n > shown ? "..." : "");
    problem("%s value [%s] on line %d invalid: %s\n", key, value, line_no, reason);
    fault(fault_level::error, line_no, std::string(key) + " value [" + value + "] invalid: " + reason);
}

void config_reader::fault(fault_level level, int line, const std::string &text) {
    if (faults && !quiet) faults->push_back(config_fault{level, path, line, text});
}

void config_reader::warning(int line, const std::string &text) {
    say("line %d: %s\n", line, text.c_str());
    fault(fault_level::warning, line, text);
}

std::string fault_text(const config_fault &f) {
    const char *level = f.level == fault_level::error ? "error" : "warning";
    if (f.line > 0) return f.file + ":" + std::to_string(f.line) + ": " + level + ": " + f.text;
    return f.file + ": " + level + ": " + f.text;
}

namespace {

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
bool int_value(config_reader &r, const char *key, const char *v, long lo, long hi, const char *range, int &var) {
    const char *p = v + std::strspn(v, " \t");
    const char *digits = p + (*p == '+' || *p == '-');
    if (!isdigit(static_cast<unsigned char>(*digits))) {
        r.refuse(key, v, "not a whole number");
        return false;
    }
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(p, &end, 10);
    if (!only_blanks(end)) {
        r.refuse(key, v, "not a whole number");
        return false;
    }
    if (errno == ERANGE || n < lo || n > hi) {
        r.refuse(key, v, range);
        return false;
    }
    var = static_cast<int>(n);
    return true;
}

// ---- The kinds of value, each a reader the key table names with the field it fills ----

// A UDP port: 0 would bind a port nobody knows or send to none.
template <int config::*F>
void port_value(const config_key &k, const char *v, config_reader &r) {
    config &c = r.c;
    if (int_value(r, k.name, v, 1, 65535, "a port is 1 to 65535", c.*F)) r.say("%s=[%d]\n", k.name, c.*F);
}

// Y or N; anything else ("yes", "y", "true", nothing) is refused rather than read as N.
template <bool config::*F>
void yes_no_value(const config_key &k, const char *v, config_reader &r) {
    config &c = r.c;
    if (v[0] != 'Y' && v[0] != 'N') {
        r.refuse(k.name, v, "Y or N");
        return;
    }
    c.*F = v[0] == 'Y';
    r.say("%s=[%c]\n", k.name, v[0]);
}

// A path (or any text) of at most hi characters; a cut one would name another file.
template <size_t N, char (config::*F)[N]>
void path_value(const config_key &k, const char *v, config_reader &r) {
    config &c = r.c;
    static_assert(N > 1, "room for the terminator");
    if (std::strlen(v) > static_cast<size_t>(k.hi)) {
        char reason[48];
        std::snprintf(reason, sizeof reason, "longer than %ld characters", k.hi);
        r.refuse(k.name, v, reason);
        return;
    }
    std::memset(c.*F, 0, N);
    std::memcpy(c.*F, v, std::strlen(v));
    r.say("%s=[%s]\n", k.name, c.*F);
}

// A dotted IPv4 address, whole: nothing cut off it and nothing after it.
template <peer_addr config::*F>
void address_value(const config_key &k, const char *v, config_reader &r) {
    config &c = r.c;
    if (is_blank(v[0])) {
        r.refuse(k.name, v, "blanks after the equal sign: write the address right after it");
        return;
    }
    const std::string s = without_trailing_blanks(v);
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) {
        r.refuse(k.name, v, "not an IPv4 address such as 192.168.1.10");
        return;
    }
    c.*F = peer_ipv4(a, 0);
    r.say("%s=[%s]\n", k.name, s.c_str());
}

// An IPv6 address of this machine ("::" for all of them), or nothing: IPv4 only. One mapped
// from IPv4 would make an IPv4 socket beside the one MY_TALVEX_IP opens.
void address6_value(const config_key &k, const char *v, config_reader &r) {
    config &c = r.c;
    const std::string s = without_trailing_blanks(v);
    in6_addr a{};
    if (!s.empty() && (inet_pton(AF_INET6, s.c_str(), &a) != 1 || IN6_IS_ADDR_V4MAPPED(&a))) {
        r.refuse(k.name, v, "not an IPv6 address such as fd00::1 or ::");
        return;
    }
    c.MY_TALVEX_IP6 = peer_addr{};
    if (!s.empty()) {
        c.MY_TALVEX_IP6.family = AF_INET6;
        std::memcpy(c.MY_TALVEX_IP6.addr, a.s6_addr, sizeof c.MY_TALVEX_IP6.addr);
    }
    r.say("%s=[%s]\n", k.name, s.c_str());
}

// "a whole number from LO to HI", the range a key's number must be in.
std::string range_text(long lo, long hi, const char *unit = "") {
    return "out of range: a whole number" + std::string(unit) + " from " + std::to_string(lo) + " to " + std::to_string(hi);
}

// Milliseconds or seconds of our own transmissions, up to the key's most; below 1 takes the
// key's fallback.
template <int config::*F>
void delay_value(const config_key &k, const char *v, config_reader &r) {
    config &c = r.c;
    const std::string range = "out of range: at most " + std::to_string(k.hi) + " (below 1 means " + k.fallback + ")";
    if (!int_value(r, k.name, v, INT_MIN, k.hi, range.c_str(), c.*F)) return;
    if (c.*F < 1) c.*F = static_cast<int>(std::strtol(k.fallback, nullptr, 10));
    r.say("%s=[%d]\n", k.name, c.*F);
}

// Negative: no limit.
void max_dongles_value(const config_key &k, const char *v, config_reader &r) {
    config &c = r.c;
    if (int_value(r, k.name, v, k.lo, k.hi, range_text(k.lo, k.hi).c_str(), c.MAX_DONGLES))
        r.say("%s=[%d]\n", k.name, c.MAX_DONGLES);
}

// Dongle users from one IPv6 /64 at once: one network, however many addresses it gives out.
void dongles_per_prefix_value(const config_key &k, const char *v, config_reader &r) {
    config &c = r.c;
    if (int_value(r, k.name, v, k.lo, k.hi, range_text(k.lo, k.hi).c_str(), c.MAX_DONGLES_PER_PREFIX))
        r.say("%s=[%d]\n", k.name, c.MAX_DONGLES_PER_PREFIX);
}

// The one rule of every callsign key (OWNER, LOGIN_CALL, ADMIN, LINK_UNLINK_USER): written
// right after the equal sign, letters and digits only, least to most of them; taken in
// upper case. Empty when v holds one; else why not.
std::string callsign_fault(const char *v, size_t least, size_t most, const char *what) {
    if (is_blank(v[0])) return "blanks after the equal sign: write the callsign right after it";
    const std::string s = without_trailing_blanks(v);
    for (char ch : s)
        if (!isalnum(static_cast<unsigned char>(ch)))
            return std::string("letters and digits only: ") + what + " of " + std::to_string(least) + " to " +
                   std::to_string(most);
    if (s.size() < least || s.size() > most)
        return (s.empty() ? std::string("empty") : std::to_string(s.size()) + " character" + (s.size() == 1 ? "" : "s")) +
               ": " + what + " of " + std::to_string(least) + " to " + std::to_string(most);
    return "";
}

// A callsign key's value in its field: upper case, padded with blanks to 8.
bool take_callsign(const config_key &k, const char *v, config_reader &r, size_t least, size_t most,
                   const char *what, char field[9]) {
    blank8(field);
    const std::string why = callsign_fault(v, least, most, what);
    if (!why.empty()) {
        r.refuse(k.name, v, why.c_str());
        return false;
    }
    const std::string s = without_trailing_blanks(v);
    std::memcpy(field, s.data(), s.size());
    upper8(field);
    return true;
}

void login_call_value(const config_key &k, const char *v, config_reader &r) {
    config &c = r.c;
    if (take_callsign(k, v, r, 3, 8, "a callsign", c.LOGIN_CALL)) r.say("LOGIN_CALL=[%s]\n", c.LOGIN_CALL);
}

void owner_value(const config_key &k, const char *v, config_reader &r) {
    config &c = r.c;
    if (take_callsign(k, v, r, 3, 6, "the callsign alone, without a module letter,", c.OWNER))
        r.say("OWNER=[%s]\n", c.OWNER);
}

// ADMIN and LINK_UNLINK_USER: one callsign per line, gathered into a set.
template <char (config::*LAST)[9], std::set<std::string> config::*F>
void callsign_list_value(const config_key &k, const char *v, config_reader &r) {
    config &c = r.c;
    const bool admin = F == &config::admin;
    char *call = c.*LAST;
    blank8(call);
    // An empty value is how a site says "nobody"; a callsign that does not fit is a mistake.
    if (without_trailing_blanks(v).empty()) {
        r.say("%s=[] (nobody)\n", k.name);
        return;
    }
    if (!take_callsign(k, v, r, 3, 8, "a callsign", call)) return;
    r.say("%s=[%s]\n", k.name, call);
    std::set<std::string> &set = c.*F;
    if (set.count(call)) {
        if (admin)
            r.say("[%s] already an administrator\n", call);
        else
            r.say("[%s] already in link_unlink_user list\n", call);
        return;
    }
    set.insert(call);
    if (admin)
        r.say("[%s] is now an administrator\n", call);
    else
        r.say("[%s] added to link_unlink_user list\n", call);
}

// "BXRF001A": the local module, then the target as the link command takes it; empty for none.
// Taken as written: a value that would name no system refuses the file rather than being
// passed over at start-up without a word.
void link_at_startup_value(const config_key &k, const char *v, config_reader &r) {
    config &c = r.c;
    std::string s = without_trailing_blanks(v);
    // In either case, as the homes and the link command take it.
    for (char &ch : s) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    if (s.size() > static_cast<size_t>(k.hi)) {
        r.refuse(k.name, v, "at most 8 characters");
        return;
    }
    link_target t;
    const char *why = s.empty() ? nullptr : parse_link_target(s.data(), s.size(), target_form::local_first, t);
    if (why) {
        r.refuse(k.name, v, why);
        return;
    }
    c.LINK_AT_STARTUP = t;
    r.say("LINK_AT_STARTUP=[%s]\n", s.c_str());
}

// "XRF001A": the target as the link command takes it, in either case.
template <link_target config::*F>
void home_value(const config_key &k, const char *v, config_reader &r) {
    config &c = r.c;
    std::string s = without_trailing_blanks(v);
    for (char &ch : s) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    // Empty means none, as for LINK_AT_STARTUP and MQTT_HOST.
    if (s.empty()) {
        c.*F = link_target{};
        r.say("%s=[] (none)\n", k.name);
        return;
    }
    link_target t;
    if (const char *why = parse_link_target(s.data(), s.size(), target_form::remote, t)) {
        r.refuse(k.name, v, why);
        return;
    }
    c.*F = t;
    r.say("%s=[%s]\n", k.name, s.c_str());
}

void relink_seconds_value(const config_key &k, const char *v, config_reader &r) {
    config &c = r.c;
    const std::string s = without_trailing_blanks(v);
    const char *p = s.c_str() + std::strspn(s.c_str(), " \t");
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(p, &end, 10);
    // Zero or less would send a module home the moment a user links it elsewhere.
    if (!isdigit(static_cast<unsigned char>(*p)) || *end != '\0' || errno == ERANGE || n < k.lo || n > k.hi) {
        r.refuse(k.name, v, range_text(k.lo, k.hi, " of seconds").c_str());
        return;
    }
    c.RELINK_SECONDS = static_cast<int>(n);
    r.say("RELINK_SECONDS=[%d]\n", c.RELINK_SECONDS);
}

void dashboard_value(const config_key &k, const char *v, config_reader &r) {
    config &c = r.c;
    const std::string s = without_trailing_blanks(v);
    // Empty means none, as for every optional target.
    if (s.empty()) {
        c.DASHBOARD = listen_address{};
        r.say("DASHBOARD=[] (none)\n");
        return;
    }
    std::string ip;
    int port = 0;
    if (const char *problem = listen_address_problem(s.c_str(), ip, port)) {
        r.refuse(k.name, v, problem);
        return;
    }
    // As the dashboard will compare it with what browsers send: no leading zeros in the port,
    // an IPv6 address in its shortest form.
    c.DASHBOARD = {ip, port};
    r.say("DASHBOARD=[%s]\n", c.DASHBOARD.text().c_str());
}

// The token file's one token, or why it cannot be taken. Read whole here, so the token is
// checked once and a file that changes later does not change what the dashboard accepts.
std::string read_token_file(const char *path, std::string &token) {
    // Not blocking on a FIFO someone put there.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::string("cannot be read: ") + std::strerror(errno);
    struct stat st;
    std::string reason;
    char buf[DASHBOARD_TOKEN_MAX + 64];
    ssize_t n = 0;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        reason = "not a regular file";
    } else if (st.st_mode & S_IRWXO) {
        char r[128];
        std::snprintf(r, sizeof r, "others than its owner and group may read or change it (mode %04o): chmod 0640 it",
                      static_cast<unsigned>(st.st_mode & 07777));
        reason = r;
    } else if ((n = read(fd, buf, sizeof buf)) < 0) {
        reason = std::string("cannot be read: ") + std::strerror(errno);
    } else if (static_cast<size_t>(n) == sizeof buf) {
        reason = "the token is longer than 256 characters";
    }
    close(fd);
    if (!reason.empty()) return reason;
    // The line end an editor or echo leaves is no part of the token.
    size_t len = static_cast<size_t>(n);
    while (len > 0 && (is_blank(buf[len - 1]) || buf[len - 1] == '\r' || buf[len - 1] == '\n')) --len;
    for (size_t i = 0; i < len; ++i)
        if (buf[i] < '!' || buf[i] > '~') return "one token of visible ASCII characters on one line, nothing else";
    if (len < DASHBOARD_TOKEN_MIN) return "the token is shorter than 32 characters";
    if (len > DASHBOARD_TOKEN_MAX) return "the token is longer than 256 characters";
    token.assign(buf, len);
    return "";
}

// DASHBOARD_TOKEN_FILE: only the path is ever shown, never what the file holds.
void dashboard_token_file_value(const config_key &k, const char *v, config_reader &r) {
    config &c = r.c;
    const std::string path = without_trailing_blanks(v);
    std::memset(c.DASHBOARD_TOKEN_FILE, 0, sizeof c.DASHBOARD_TOKEN_FILE);
    c.dashboard_token.clear();
    if (path.size() > static_cast<size_t>(k.hi)) {
        r.refuse(k.name, v, "longer than 260 characters");
        return;
    }
    // The file itself is read once the whole configuration is: only beside DASHBOARD.
    std::memcpy(c.DASHBOARD_TOKEN_FILE, path.data(), path.size());
    r.say("%s=[%s]\n", k.name, c.DASHBOARD_TOKEN_FILE);
}

// The token file named beside DASHBOARD; without DASHBOARD the key has no effect and its file
// is not read.
void read_dashboard_token(config_reader &r, int line) {
    config &c = r.c;
    if (!c.DASHBOARD_TOKEN_FILE[0]) return;
    if (c.DASHBOARD.empty()) {
        r.warning(line, "DASHBOARD_TOKEN_FILE has no effect without DASHBOARD: its file is not read");
        c.dashboard_token.clear();
        return;
    }
    std::string token;
    const std::string problem = read_token_file(c.DASHBOARD_TOKEN_FILE, token);
    if (!problem.empty()) {
        r.line_no = line;
        r.refuse("DASHBOARD_TOKEN_FILE", c.DASHBOARD_TOKEN_FILE, problem.c_str());
        return;
    }
    c.dashboard_token = token;
}

// MQTT_HOST: a host name or numeric address, no blanks in it; empty turns publishing off.
void mqtt_host_value(const config_key &k, const char *v, config_reader &r) {
    config &c = r.c;
    const std::string s = without_trailing_blanks(v);
    const char *p = s.c_str() + std::strspn(s.c_str(), " \t");
    bool ok = std::strlen(p) <= static_cast<size_t>(k.hi);
    for (const char *q = p; ok && *q; ++q) ok = isalnum(static_cast<unsigned char>(*q)) || std::strchr(".-:_", *q);
    if (!ok) {
        r.refuse(k.name, v, "a host name or address such as 127.0.0.1 or localhost");
        return;
    }
    std::snprintf(c.MQTT_HOST, sizeof c.MQTT_HOST, "%s", p);
    r.say("%s=[%s]\n", k.name, c.MQTT_HOST);
}

// The root of every topic published: levels without wildcards, not a system topic ($...).
void mqtt_topic_value(const config_key &k, const char *v, config_reader &r) {
    config &c = r.c;
    const std::string s = without_trailing_blanks(v);
    const bool ok = !s.empty() && s.size() <= static_cast<size_t>(k.hi) && s[0] != '$' && s[0] != '/' &&
                    s.back() != '/' && s.find_first_of("+# \t") == std::string::npos &&
                    s.find("//") == std::string::npos;
    if (!ok) {
        r.refuse(k.name, v, "topic levels such as talvex or site/talvex, without +, # or blanks");
        return;
    }
    std::snprintf(c.MQTT_TOPIC, sizeof c.MQTT_TOPIC, "%s", s.c_str());
    r.say("%s=[%s]\n", k.name, c.MQTT_TOPIC);
}

// Never shown, not even when refused.
void mqtt_password_value(const config_key &k, const char *v, config_reader &r) {
    config &c = r.c;
    if (std::strlen(v) > static_cast<size_t>(k.hi)) {
        r.problem("%s value on line %d invalid: longer than %ld characters\n", k.name, r.line_no, k.hi);
        return;
    }
    std::snprintf(c.MQTT_PASSWORD, sizeof c.MQTT_PASSWORD, "%s", v);
    r.say("%s=[%s]\n", k.name, v[0] ? "(hidden)" : "");
}

// The minutes of the hour the time is announced at, "00,30"; empty: never.
void announce_time_value(const config_key &k, const char *v, config_reader &r) {
    const std::string_view s = trim_blanks(v);
    uint64_t minutes = 0;
    bool ok = true;
    for (size_t at = 0; ok && !s.empty();) {
        const size_t comma = s.find(',', at);
        const std::string_view item =
            trim_blanks(s.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
        long m = 0;
        ok = !item.empty() && item.size() <= 2 && isdigit(static_cast<unsigned char>(item[0])) &&
             whole_number(item, 0, 59, m) == number_fault::none;
        if (ok) minutes |= uint64_t{1} << m;
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    if (!ok) {
        r.refuse(k.name, v, "minutes of the hour, 00 to 59, separated by commas, such as 00,30");
        return;
    }
    r.c.ANNOUNCE_TIME = minutes;
    std::string shown;
    for (int m = 0; m < 60; ++m) {
        if (!(minutes >> m & 1)) continue;
        char two[4];
        std::snprintf(two, sizeof two, "%02d", m);
        shown += (shown.empty() ? "" : ",") + std::string(two);
    }
    r.say("%s=[%s]\n", k.name, shown.c_str());
}

constexpr bool REQUIRED = true, OPTIONAL = false, LIST = true, ONE = false;

}  // namespace

constexpr config_key CONFIG_KEYS[] = {
    // name, required, list, fallback, lo, hi, reader
    {"LOGIN_CALL", REQUIRED, ONE, "", 0, 0, login_call_value},
    {"ONLY_ADMIN_LOGIN", REQUIRED, ONE, "N", 0, 0, yes_no_value<&config::ONLY_ADMIN_LOGIN>},
    {"ONLY_LINK_UNLINK", REQUIRED, ONE, "N", 0, 0, yes_no_value<&config::ONLY_LINK_UNLINK>},
    {"ADMIN", REQUIRED, LIST, "", 0, 0, callsign_list_value<&config::ADMIN, &config::admin>},
    {"LINK_UNLINK_USER", REQUIRED, LIST, "", 0, 0, callsign_list_value<&config::LINK_UNLINK_USER, &config::link_unlink_user>},
    {"OWNER", REQUIRED, ONE, "", 0, 0, owner_value},
    {"RMT_XRF_PORT", REQUIRED, ONE, "30001", 1, 65535, port_value<&config::RMT_XRF_PORT>},
    {"RMT_REF_PORT", REQUIRED, ONE, "20001", 1, 65535, port_value<&config::RMT_REF_PORT>},
    {"MY_TALVEX_IP", REQUIRED, ONE, "", 0, 0, address_value<&config::MY_TALVEX_IP>},
    {"MY_TALVEX_PORT", REQUIRED, ONE, "18997", 1, 65535, port_value<&config::MY_TALVEX_PORT>},
    {"TO_G2_EXTERNAL_IP", REQUIRED, ONE, "", 0, 0, address_value<&config::TO_G2_EXTERNAL_IP>},
    {"TO_G2_EXTERNAL_PORT", REQUIRED, ONE, "40000", 1, 65535, port_value<&config::TO_G2_EXTERNAL_PORT>},
    {"QSO_DETAILS", REQUIRED, ONE, "N", 0, 0, yes_no_value<&config::QSO_DETAILS>},
    {"GWYS", REQUIRED, ONE, "", 0, 260, path_value<261, &config::GWYS>},
    {"STATUS_FILE", REQUIRED, ONE, "", 0, 260, path_value<261, &config::STATUS_FILE>},
    {"DELAY_BETWEEN", REQUIRED, ONE, "20", INT_MIN, 1000, delay_value<&config::DELAY_BETWEEN>},
    {"RPTR_ACK", REQUIRED, ONE, "Y", 0, 0, yes_no_value<&config::RPTR_ACK>},
    {"ANNOUNCE", REQUIRED, ONE, "N", 0, 0, yes_no_value<&config::ANNOUNCE>},
    {"ANNOUNCE_DIR", REQUIRED, ONE, "", 0, 260, path_value<261, &config::ANNOUNCE_DIR>},
    {"SHELL_BIN", REQUIRED, ONE, "", 0, 260, path_value<261, &config::SHELL_BIN>},
    {"DELAY_BEFORE", REQUIRED, ONE, "1", INT_MIN, 60, delay_value<&config::DELAY_BEFORE>},
    {"LINK_AT_STARTUP", REQUIRED, ONE, "", 0, 8, link_at_startup_value},
    {"MAX_DONGLES", REQUIRED, ONE, "5", INT_MIN, INT_MAX, max_dongles_value},
    {"HOME_A", OPTIONAL, ONE, "", 0, 0, home_value<&config::HOME_A>},
    {"HOME_B", OPTIONAL, ONE, "", 0, 0, home_value<&config::HOME_B>},
    {"HOME_C", OPTIONAL, ONE, "", 0, 0, home_value<&config::HOME_C>},
    {"RELINK_SECONDS", OPTIONAL, ONE, "600", 1, 86400, relink_seconds_value},
    {"STATUS_JSON", OPTIONAL, ONE, "", 0, 260, path_value<261, &config::STATUS_JSON>},
    {"DASHBOARD", OPTIONAL, ONE, "", 0, 0, dashboard_value},
    {"DASHBOARD_TOKEN_FILE", OPTIONAL, ONE, "", 0, 260, dashboard_token_file_value},
    {"CONTROL_SOCKET", OPTIONAL, ONE, "", 0, 107, path_value<108, &config::CONTROL_SOCKET>},
    {"RMT_DCS_PORT", OPTIONAL, ONE, "30051", 1, 65535, port_value<&config::RMT_DCS_PORT>},
    {"ECHO", OPTIONAL, ONE, "Y", 0, 0, yes_no_value<&config::ECHO>},
    {"MY_TALVEX_IP6", OPTIONAL, ONE, "", 0, 0, address6_value},
    {"PREFER_IPV6", OPTIONAL, ONE, "N", 0, 0, yes_no_value<&config::PREFER_IPV6>},
    {"MAX_DONGLES_PER_PREFIX", OPTIONAL, ONE, "4", 1, INT_MAX, dongles_per_prefix_value},
    {"MQTT_HOST", OPTIONAL, ONE, "", 0, 253, mqtt_host_value},
    {"MQTT_PORT", OPTIONAL, ONE, "1883", 1, 65535, port_value<&config::MQTT_PORT>},
    {"MQTT_TOPIC", OPTIONAL, ONE, "talvex", 0, 128, mqtt_topic_value},
    {"MQTT_USERNAME", OPTIONAL, ONE, "", 0, 128, path_value<129, &config::MQTT_USERNAME>},
    {"MQTT_PASSWORD", OPTIONAL, ONE, "", 0, 128, mqtt_password_value},
    {"MQTT_CAFILE", OPTIONAL, ONE, "", 0, 260, path_value<261, &config::MQTT_CAFILE>},
    {"ACCESS_LIST", OPTIONAL, ONE, "", 0, 260, path_value<261, &config::ACCESS_LIST>},
    {"ANNOUNCE_TIME", OPTIONAL, ONE, "", 0, 0, announce_time_value},
};
const size_t CONFIG_KEY_COUNT = sizeof CONFIG_KEYS / sizeof CONFIG_KEYS[0];

namespace {

constexpr size_t required_count() {
    size_t n = 0;
    for (const config_key &k : CONFIG_KEYS) n += k.required;
    return n;
}
static_assert(required_count() == 23, "the configuration has 23 required keys");

// Edits from a to b: a character put in, taken out or changed, or two neighbours swapped;
// upper and lower case count as the same letter.
size_t key_distance(const std::string &a, const char *b) {
    const size_t n = a.size(), m = std::strlen(b);
    std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
    for (size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (size_t j = 0; j <= m; ++j) d[0][j] = j;
    const auto up = [](char c) { return toupper(static_cast<unsigned char>(c)); };
    for (size_t i = 1; i <= n; ++i)
        for (size_t j = 1; j <= m; ++j) {
            const size_t changed = up(a[i - 1]) != up(b[j - 1]);
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + changed});
            if (i > 1 && j > 1 && up(a[i - 1]) == up(b[j - 2]) && up(a[i - 2]) == up(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[n][m];
}

// The known key a misspelling most likely meant: the nearest, when it is a few edits away
// (about one in three characters); nullptr when nothing is that close.
const config_key *nearest_key(const std::string &name) {
    if (name.empty() || name.size() > 64) return nullptr;
    const config_key *best = nullptr;
    size_t best_distance = std::max<size_t>(1, name.size() / 3) + 1;
    for (const config_key &k : CONFIG_KEYS) {
        const size_t d = key_distance(name, k.name);
        if (d < best_distance) {
            best = &k;
            best_distance = d;
        }
    }
    return best;
}

// An unknown key is skipped, as it always was, but said: a misspelt optional key would
// otherwise leave its default in force without a word.
void warn_unknown_key(config_reader &r, const char *written, int line_no) {
    const size_t n = std::strlen(written);
    const size_t from = std::strspn(written, " \t");
    size_t to = n;
    while (to > from && is_blank(written[to - 1])) --to;
    const std::string name(written + from, to - from);
    if (name.empty()) {
        r.warning(line_no, "a value without a key before \"=\"");
        return;
    }
    // Enough of the key to find it, escaped: the file may hold any bytes.
    const size_t shown_most = 40;
    char shown[4 * shown_most + 4];
    const auto show = [&](const char *text, size_t len) {
        const size_t k = escape_text(text, std::min(len, shown_most), shown, sizeof shown - 4);
        std::strcpy(shown + k, len > shown_most ? "..." : "");
        return shown;
    };
    if (to - from != n && config_key_named(name.c_str())) {
        r.warning(line_no, std::string("the key \"") + show(written, n) + "\" has blanks around it: write " + name +
                               "=value");
        return;
    }
    if (const config_key *near = nearest_key(name))
        r.warning(line_no, std::string("unknown key ") + show(name.data(), name.size()) + ", did you mean " + near->name + "?");
    else
        r.warning(line_no, std::string("unknown key ") + show(name.data(), name.size()));
}

}  // namespace

const config_key *config_key_named(const char *name) {
    for (const config_key &k : CONFIG_KEYS)
        if (!std::strcmp(name, k.name)) return &k;
    return nullptr;
}

int config_line_of(const config &c, const char *key) {
    const config_key *k = config_key_named(key);
    const size_t i = k ? static_cast<size_t>(k - CONFIG_KEYS) : c.given_on.size();
    return i < c.given_on.size() ? c.given_on[i] : 0;
}

config config_defaults() {
    config c;
    std::vector<std::string> none, no_problems;
    config_reader r{c, none, no_problems};
    r.quiet = true;
    for (const config_key &k : CONFIG_KEYS)
        if (k.fallback[0] && !k.list) k.read(k, k.fallback, r);
    return c;
}

std::string listen_address::text() const {
    if (empty()) return "";
    const bool v6 = ip.find(':') != std::string::npos;
    return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

const char *listen_address_problem(const char *v, std::string &ip, int &port) {
    const char *colon = std::strrchr(v, ':');
    if (!colon || colon == v) return "expected address:port, such as 127.0.0.1:8080";
    if (v[0] == '[') {
        if (colon[-1] != ']') return "expected [address]:port, such as [::1]:8080";
        ip.assign(v + 1, static_cast<size_t>(colon - 1 - (v + 1)));
        in6_addr a6{};
        if (inet_pton(AF_INET6, ip.c_str(), &a6) != 1) return "the address in brackets is not a numeric IPv6 address";
        if (IN6_IS_ADDR_UNSPECIFIED(&a6)) return "name the address to listen on, not [::]";
        if (IN6_IS_ADDR_V4MAPPED(&a6)) return "an IPv4 address is written without brackets, such as 127.0.0.1:8080";
        // The shortest form, as browsers write it in their Host.
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &a6, text, sizeof text);
        ip = text;
    } else {
        ip.assign(v, static_cast<size_t>(colon - v));
        if (ip.find(':') != std::string::npos) return "an IPv6 address goes in brackets, such as [::1]:8080";
        in_addr a{};
        if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return "the address is not a numeric IPv4 address";
        // Requests are answered only when they name the address listened on, so it must be one.
        if (a.s_addr == htonl(INADDR_ANY)) return "name the address to listen on, not 0.0.0.0";
    }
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

config_result parse_config(std::string_view text, const std::string &path, const config &start) {
    config_result out;
    out.c = start;
    config_reader r{out.c, out.messages, out.problems};
    r.faults = &out.faults;
    r.path = path;
    std::vector<int> first_line(CONFIG_KEY_COUNT, 0);  // 0: not given
    text_lines lines(text, path, TEXT_LINE_MAX);
    lines.too_long = [&](const std::string &m) {
        r.messages.push_back(m);
        r.fault(fault_level::warning, lines.line_no(), "longer than " + std::to_string(TEXT_LINE_MAX) + " characters, ignored");
    };
    if (lines.byte_order_mark()) {
        r.warning(1, "the file begins with a UTF-8 byte-order mark, skipped (an editor may have added it)");
        ++out.warnings;
    }
    text_line tl;
    while (lines.next(tl)) {
        r.line_no = tl.no;
        // A C string, as the values are read: a NUL byte ends the line there.
        std::string owned(tl.text);
        char *const line = &owned[0];
        strip_comment(line);
        char *eq = std::strchr(line, '=');
        if (!eq) {
            if (!only_blanks(line)) {
                r.warning(tl.no, "not KEY=value and not a comment (a comment starts with #), ignored");
                ++out.warnings;
            }
            continue;
        }
        *eq = '\0';
        const config_key *k = config_key_named(line);
        if (!k) {
            warn_unknown_key(r, line, tl.no);
            ++out.warnings;
            continue;
        }
        int &first = first_line[static_cast<size_t>(k - CONFIG_KEYS)];
        // A second line for a key is refused, not taken over the first: either may be the one meant.
        if (first && !k->list) {
            r.problem("Key %s repeated on line %d (first on line %d)\n", k->name, tl.no, first);
            r.fault(fault_level::error, tl.no, std::string("Key ") + k->name + " repeated (first on line " +
                                                   std::to_string(first) + ")");
            continue;
        }
        if (!first) first = tl.no;
        k->read(*k, eq + 1, r);
    }
    out.warnings += lines.dropped();
    out.c.given_on = first_line;
    const int token_line = config_line_of(out.c, "DASHBOARD_TOKEN_FILE");
    if (token_line) {
        const size_t before = out.faults.size();
        read_dashboard_token(r, token_line);
        out.warnings += static_cast<int>(std::count_if(out.faults.begin() + static_cast<long>(before), out.faults.end(),
                                                       [](const config_fault &f) { return f.level == fault_level::warning; }));
    }
    for (size_t i = 0; i < CONFIG_KEY_COUNT; ++i)
        if (CONFIG_KEYS[i].required && !first_line[i]) {
            r.problem("Key %s missing\n", CONFIG_KEYS[i].name);
            r.fault(fault_level::error, 0, std::string("Key ") + CONFIG_KEYS[i].name + " missing");
        }
    if (r.refused) r.problem("Configuration file %s invalid\n", path.c_str());
    out.usable = !r.refused;
    return out;
}
