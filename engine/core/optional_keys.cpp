#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/log.h"
#include "core/state.h"

namespace {

// "XRF001A": six characters of a gateway-list callsign and the remote module, as the link
// command takes them from the YOUR call.
bool home_value(const char *key, const char *v, char *var) {
    std::string s(v);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    for (char &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    std::memset(var, 0, 9);
    bool ok = s.size() == 7 && module_index(s[6]) >= 0 && s[0] != ' ';
    for (size_t i = 0; ok && i < 6; ++i) ok = isalnum(static_cast<unsigned char>(s[i])) || s[i] == ' ';
    if (!ok) {
        traceit("%s value [%.16s] invalid\n", key, v);
        return false;
    }
    std::memcpy(var, s.c_str(), 7);
    traceit("%s=[%s]\n", key, var);
    return true;
}

}  // namespace

bool read_optional_key(const char *key, const char *v) {
    Engine &e = E();
    if (!std::strcmp(key, "HOME_A")) return home_value(key, v, e.HOME_A);
    if (!std::strcmp(key, "HOME_B")) return home_value(key, v, e.HOME_B);
    if (!std::strcmp(key, "HOME_C")) return home_value(key, v, e.HOME_C);
    if (!std::strcmp(key, "RELINK_SECONDS")) {
        const long n = strtol(v, nullptr, 10);
        // Zero or less would send a module home the moment a user links it elsewhere.
        e.RELINK_SECONDS = n < 1 ? 600 : n > INT_MAX ? INT_MAX : static_cast<int>(n);
        traceit("RELINK_SECONDS=[%d]\n", e.RELINK_SECONDS);
        return true;
    }
    if (!std::strcmp(key, "STATUS_JSON")) {
        std::memset(e.STATUS_JSON, 0, sizeof e.STATUS_JSON);
        std::strncpy(e.STATUS_JSON, v, sizeof e.STATUS_JSON - 1);
        traceit("STATUS_JSON=[%s]\n", e.STATUS_JSON);
        return true;
    }
    if (!std::strcmp(key, "DASHBOARD")) {
        std::memset(e.DASHBOARD, 0, sizeof e.DASHBOARD);
        std::strncpy(e.DASHBOARD, v, sizeof e.DASHBOARD - 1);
        traceit("DASHBOARD=[%s]\n", e.DASHBOARD);
        return true;
    }
    if (!std::strcmp(key, "ECHO")) {
        e.ECHO = v[0] == 'Y';
        traceit("ECHO=[%.1s]\n", v);
        return true;
    }
    return false;
}
