// SPDX-License-Identifier: GPL-2.0-or-later
// The watchdog's settings file: key=value lines, read by the rules of talvex's configuration.
#pragma once

#include <string>

struct WatchSettings {
    std::string WATCH_HOST;
    // Dotted IPv4 addresses, each optionally ":port", separated by spaces; empty
    // means the system's own resolvers.
    std::string RESOLVERS;
    std::string START_KORIMO;
    std::string START_TALVEX;
    std::string STOP_KORIMO;
    std::string STOP_TALVEX;
    int QUERY_SECONDS = 150;
    int PAUSE_SECONDS = 2;
};

// Reads path into s. On a missing or malformed setting returns false and
// *error names the key and what is wrong.
bool read_watch_settings(const char *path, WatchSettings &s, std::string *error);

// Whether text is a resolver list as RESOLVERS takes it (empty included).
bool valid_resolver_list(const std::string &text);
