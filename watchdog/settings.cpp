// SPDX-License-Identifier: GPL-2.0-or-later
#include "settings.h"

#include "core/text.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

namespace {

// A settings file is a few lines; a line longer than talvex takes is skipped as talvex skips it.
constexpr size_t SETTINGS_MOST = 1 << 20;

// A host name of letters, digits, '-', '_' and dots, nothing a lookup could
// misread; at most 253 characters, each label at most 63.
bool valid_host(const std::string &h) {
    if (h.empty() || h.size() > 253) return false;
    size_t label = 0;
    for (char c : h) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok || ++label > 63) return false;
    }
    return true;
}

// Digits only: no sign, no blanks.
bool digits_in_range(const std::string &v, long lo, long hi, int &out) {
    long n = 0;
    if (v.empty() || v[0] < '0' || v[0] > '9' || whole_number(v, lo, hi, n) != number_fault::none) return false;
    out = static_cast<int>(n);
    return true;
}

bool valid_resolver(const std::string &r) {
    std::string ip = r;
    const size_t colon = r.find(':');
    if (colon != std::string::npos) {
        ip = r.substr(0, colon);
        int port = 0;
        if (!digits_in_range(r.substr(colon + 1), 1, 65535, port)) return false;
    }
    in_addr a{};
    return inet_pton(AF_INET, ip.c_str(), &a) == 1;
}

}  // namespace

bool valid_resolver_list(const std::string &text) {
    std::istringstream parts(text);
    std::string r;
    while (parts >> r)
        if (!valid_resolver(r)) return false;
    return true;
}

bool read_watch_settings(const char *path, WatchSettings &s, std::string *error) {
    std::string dummy;
    if (!error) error = &dummy;
    std::string text;
    if (!read_text_file(path, text, SETTINGS_MOST)) {
        *error = std::string("cannot read settings file ") + path + ": " + std::strerror(errno);
        return false;
    }

    // talvex's line and comment rules: a '#' first on a line or after a blank starts a
    // comment, a line without '=' is ignored. Unlike talvex, the last value of a key counts.
    std::map<std::string, std::string> values;
    for (const key_value &kv : key_value_lines(text)) values[kv.key] = kv.value;

    auto fail = [&](const char *key, const std::string &why) {
        *error = std::string(path) + ": " + key + " " + why;
        return false;
    };
    auto required = [&](const char *key, std::string &out) {
        auto it = values.find(key);
        if (it == values.end()) return fail(key, "is missing");
        out = it->second;
        return true;
    };

    WatchSettings n;
    if (!required("WATCH_HOST", n.WATCH_HOST)) return false;
    if (!valid_host(n.WATCH_HOST)) return fail("WATCH_HOST", "[" + n.WATCH_HOST + "] is not a host name");
    if (!required("RESOLVERS", n.RESOLVERS)) return false;
    if (!valid_resolver_list(n.RESOLVERS))
        return fail("RESOLVERS", "[" + n.RESOLVERS + "] is not a list of IPv4 addresses (each optionally :port)");
    const std::pair<const char *, std::string *> scripts[] = {{"START_KORIMO", &n.START_KORIMO},
                                                              {"START_TALVEX", &n.START_TALVEX},
                                                              {"STOP_KORIMO", &n.STOP_KORIMO},
                                                              {"STOP_TALVEX", &n.STOP_TALVEX}};
    for (const auto &k : scripts) {
        if (!required(k.first, *k.second)) return false;
        if (k.second->empty()) return fail(k.first, "is empty: the path of a script is needed");
    }
    auto number = [&](const char *key, long lo, long hi, int &out) {
        auto it = values.find(key);
        if (it == values.end()) return true;
        if (digits_in_range(it->second, lo, hi, out)) return true;
        return fail(key, "[" + it->second + "] is not a whole number of seconds from " + std::to_string(lo) + " to " +
                             std::to_string(hi));
    };
    // The tick count is a 16-bit number.
    if (!number("QUERY_SECONDS", 1, 32767, n.QUERY_SECONDS)) return false;
    if (!number("PAUSE_SECONDS", 1, 600, n.PAUSE_SECONDS)) return false;
    s = n;
    return true;
}
