// SPDX-License-Identifier: GPL-2.0-or-later
#include "command_line.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

void usage(FILE *to, const char *program, const char *exit_codes) {
    std::fprintf(to,
                 "Usage: %s SETTINGS_FILE\n"
                 "Watches the address of a dynamic host name and, when it changes, stops and\n"
                 "restarts korimo and talvex through the site's scripts.\n"
                 "\n"
                 "  --help     show this text and exit\n"
                 "  --version  show the version and exit\n"
                 "\n"
                 "SETTINGS_FILE holds key=value lines: WATCH_HOST, RESOLVERS, START_KORIMO,\n"
                 "START_TALVEX, STOP_KORIMO, STOP_TALVEX, QUERY_SECONDS (150), PAUSE_SECONDS (2).\n"
                 "\n"
                 "%s",
                 program, exit_codes);
}

}  // namespace

// Arguments are acted on from left to right, so the first --help, --version or unknown option
// decides the outcome. The files are counted only after the whole scan: two files followed by
// --help still print the help.
int parse_watch_command_line(int argc, char **argv, const char *program, const char *exit_codes,
                             std::string *settings_path) {
    std::vector<const char *> files;
    bool only_files = false;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        // Only the first "--" is swallowed. After it every argument is a file name, so "-- --help"
        // names a file called --help.
        if (!only_files && !std::strcmp(a, "--")) {
            only_files = true;
        } else if (!only_files && !std::strcmp(a, "--help")) {
            usage(stdout, program, exit_codes);
            return ADDRWATCH_EXIT_STOPPED;
        } else if (!only_files && !std::strcmp(a, "--version")) {
            std::printf("%s %s\n", program, TALVEX_PROJECT_VERSION);
            return ADDRWATCH_EXIT_STOPPED;
        } else if (!only_files && a[0] == '-' && a[1] != '\0') {
            // A lone "-" and an empty argument do not get here; both are taken as file names.
            std::fprintf(stderr, "%s: unknown option %s\n", program, a);
            usage(stderr, program, exit_codes);
            return ADDRWATCH_EXIT_USAGE;
        } else {
            files.push_back(a);
        }
    }
    if (files.size() != 1) {
        std::fprintf(stderr, "%s: %s\n", program, files.empty() ? "a settings file is required" : "only one settings file is taken");
        usage(stderr, program, exit_codes);
        return ADDRWATCH_EXIT_USAGE;
    }
    *settings_path = files[0];
    // No exit code is negative, so callers go on only when the result is below 0. On every other
    // return *settings_path is left untouched.
    return -1;
}
