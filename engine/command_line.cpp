// SPDX-License-Identifier: GPL-2.0-or-later
#include "command_line.h"

#include <cstdio>
#include <cstring>

#include "core/state.h"
#include "talvex.h"

// Reads the words once from left to right, then checks the combination. The returned argv holds
// the caller's own pointers, so the caller's strings must outlive the result.
program_args parse_program_args(int argc, char **argv, bool with_check) {
    program_args r;
    if (argc > 0) r.argv.push_back(argv[0]);
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        // A lone "-" is an ordinary name; anything else starting with '-' is an option.
        if (options_end || a[0] != '-' || a[1] == '\0') {
            // Plain names may stand before, between or after options: "prog file --check" is read
            // like "prog --check file".
            r.argv.push_back(argv[i]);
        } else if (std::strcmp(a, "--") == 0) {
            // The first "--" is dropped; a second one is kept as a plain name.
            options_end = true;
        } else if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
            // Returns at once, so later words are not looked at: "--help --bogus" gives the help,
            // "--bogus --help" a usage error.
            r.action = program_args::HELP;
            return r;
        } else if (std::strcmp(a, "--version") == 0) {
            r.action = program_args::VERSION;
            return r;
        } else if (with_check && std::strcmp(a, "--check") == 0) {
            // Not final: of several such options the last one decides the action.
            r.action = program_args::CHECK;
        } else if (with_check && std::strcmp(a, "--print-config") == 0) {
            r.action = program_args::PRINT_CONFIG;
        } else if (with_check && std::strcmp(a, "--print-gwys") == 0) {
            r.action = program_args::PRINT_GWYS;
        } else if (with_check && std::strcmp(a, "--quiet") == 0) {
            r.quiet = true;
        } else if (with_check && (std::strcmp(a, "--user") == 0 || std::strncmp(a, "--user=", 7) == 0)) {
            // "--user" has six characters, so a[6] is either '=' or the terminating zero.
            const bool joined = a[6] == '=';
            if (!joined && i + 1 == argc) {
                r.action = program_args::USAGE_ERROR;
                r.error = "--user wants a user name";
                return r;
            }
            // The separate form takes the next word whatever it is: "--user --quiet" names the
            // user "--quiet". The joined form skips the seven characters of "--user=".
            r.user = joined ? a + 7 : argv[++i];
            // An empty name has to be refused here, because an empty user means that the option
            // was not given.
            if (r.user.empty()) {
                r.action = program_args::USAGE_ERROR;
                r.error = "--user wants a user name";
                return r;
            }
        } else {
            r.action = program_args::USAGE_ERROR;
            r.error = std::string("unknown option ") + a;
            return r;
        }
    }
    // Two entries are the program name and one file.
    if (r.action == program_args::CHECK && r.argv.size() != 2) {
        r.action = program_args::USAGE_ERROR;
        r.error = "--check wants the configuration file and nothing else";
    } else if (r.action != program_args::CHECK && (r.quiet || !r.user.empty())) {
        // Setting USAGE_ERROR here also keeps the two checks below from replacing this error with
        // their own.
        r.action = program_args::USAGE_ERROR;
        r.error = std::string(r.quiet ? "--quiet" : "--user") + " goes with --check";
    }
    if (r.action == program_args::PRINT_CONFIG && r.argv.size() != 2) {
        r.action = program_args::USAGE_ERROR;
        r.error = "--print-config wants the configuration file and nothing else";
    }
    if (r.action == program_args::PRINT_GWYS && r.argv.size() != 2) {
        r.action = program_args::USAGE_ERROR;
        r.error = "--print-gwys wants the gateway list file and nothing else";
    }
    return r;
}

void print_version(const char *program) { printf("%s %s\n", program, TALVEX_PROJECT_VERSION); }

void print_engine_version(const char *program) {
    printf("%s %s (package); speaks as talvex %s to peers (protocol version in status replies and the DCS "
           "connect)\n",
           program, TALVEX_PROJECT_VERSION, ENGINE_VERSION);
}

int print_usage_error(const char *program, const std::string &error) {
    fprintf(stderr, "%s: %s\n(%s --help shows the usage)\n", program, error.c_str(), program);
    return TALVEX_EXIT_USAGE;
}
