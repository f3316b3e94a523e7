/*
 * Matches one configuration key against a fixed set, checks its value and stores it in the engine
 * state. read_optional_key chooses the key and hands the value to a helper here or to the shared
 * port and boolean readers. The checks made here run before anything is written, so a value they
 * refuse leaves the earlier setting as it was. The result tells only whether the key is known: a
 * refused value still returns true.
 */
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/log.h"
#include "core/state.h"

namespace {

// Only spaces and tabs at the end go; leading ones stay for the caller to judge.
std::string without_trailing_blanks(const char *v) {
    std::string s(v);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    return s;
}

// "XRF001A": six characters of a gateway-list callsign and the remote module, as the link
// command takes them from the YOUR call.
void home_value(const char *key, const char *v, char *var) {
    // "xrf001a " becomes "XRF001A" before the checks, so lower case and trailing blanks are
    // accepted.
    std::string s = without_trailing_blanks(v);
    for (char &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // The size is tested first, so s[6] is the module letter whenever it is read.
    bool ok = s.size() == 7 && module_index(s[6]) >= 0 && s[0] != ' ';
    // Blanks are allowed after the first character, for callsigns padded to six.
    for (size_t i = 0; ok && i < 6; ++i) ok = isalnum(static_cast<unsigned char>(s[i])) || s[i] == ' ';
    if (!ok) {
        refuse_config_value(key, v, "a system of the gateway list and its module, such as XRF001A");
        return;
    }
    // var needs room for nine bytes; the seven copied ones are then followed by two zeros that end
    // the string.
    std::memset(var, 0, 9);
    std::memcpy(var, s.c_str(), 7);
    traceit("%s=[%s]\n", key, var);
}

void relink_seconds_value(const char *v) {
    const std::string s = without_trailing_blanks(v);
    // strtol would skip blanks and accept a sign; stepping over the blanks here lets the digit
    // test see the first real character, so "+5", "-5" and an empty value are refused.
    const char *p = s.c_str() + std::strspn(s.c_str(), " \t");
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old ERANGE would refuse a good
    // number.
    errno = 0;
    // end shows where the number stopped: "300s" leaves it at the s and is refused.
    const long n = std::strtol(p, &end, 10);
    // Zero or less would send a module home the moment a user links it elsewhere.
    if (!isdigit(static_cast<unsigned char>(*p)) || *end != '\0' || errno == ERANGE || n < 1 || n > INT_MAX) {
        refuse_config_value("RELINK_SECONDS", v, "a whole number of seconds, 1 or more");
        return;
    }
    E().RELINK_SECONDS = static_cast<int>(n);
    traceit("RELINK_SECONDS=[%d]\n", E().RELINK_SECONDS);
}

void status_json_value(const char *v) {
    Engine &e = E();
    // The length test must precede strcpy, which has no limit of its own. The value is kept as
    // written, trailing blanks included.
    if (std::strlen(v) > sizeof e.STATUS_JSON - 1) {
        refuse_config_value("STATUS_JSON", v, "longer than 260 characters");
        return;
    }
    std::memset(e.STATUS_JSON, 0, sizeof e.STATUS_JSON);
    std::strcpy(e.STATUS_JSON, v);
    traceit("STATUS_JSON=[%s]\n", e.STATUS_JSON);
}

void dashboard_value(const char *v) {
    Engine &e = E();
    const std::string s = without_trailing_blanks(v);
    std::string ip;
    int port = 0;
    // A null result means the address is good, with ip and port filled in; otherwise the text is
    // the reason passed on.
    if (const char *problem = listen_address_problem(s.c_str(), ip, port)) {
        refuse_config_value("DASHBOARD", v, problem);
        return;
    }
    // As the dashboard will compare it with what browsers send: no leading zeros in the port.
    std::snprintf(e.DASHBOARD, sizeof e.DASHBOARD, "%s:%d", ip.c_str(), port);
    traceit("DASHBOARD=[%s]\n", e.DASHBOARD);
}

}  // namespace

bool read_optional_key(const char *key, const char *v) {
    Engine &e = E();
    if (!std::strcmp(key, "HOME_A")) {
        home_value(key, v, e.HOME_A);
        return true;
    }
    if (!std::strcmp(key, "HOME_B")) {
        home_value(key, v, e.HOME_B);
        return true;
    }
    if (!std::strcmp(key, "HOME_C")) {
        home_value(key, v, e.HOME_C);
        return true;
    }
    if (!std::strcmp(key, "RELINK_SECONDS")) {
        relink_seconds_value(v);
        return true;
    }
    if (!std::strcmp(key, "STATUS_JSON")) {
        status_json_value(v);
        return true;
    }
    if (!std::strcmp(key, "DASHBOARD")) {
        dashboard_value(v);
        return true;
    }
    if (!std::strcmp(key, "CONTROL_SOCKET")) {
        // A Unix socket path has room for 107 characters; a cut one would name another file.
        if (std::strlen(v) >= sizeof e.CONTROL_SOCKET) {
            refuse_config_value(key, v, "longer than 107 characters");
            return true;
        }
        std::memset(e.CONTROL_SOCKET, 0, sizeof e.CONTROL_SOCKET);
        std::strcpy(e.CONTROL_SOCKET, v);
        traceit("CONTROL_SOCKET=[%s]\n", e.CONTROL_SOCKET);
        return true;
    }
    if (!std::strcmp(key, "RMT_DCS_PORT")) {
        config_port_value(key, v, e.RMT_DCS_PORT);
        return true;
    }
    if (!std::strcmp(key, "ECHO")) {
        config_boolean_value(key, v, e.ECHO);
        return true;
    }
    return false;
}
