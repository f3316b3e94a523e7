// SPDX-License-Identifier: GPL-2.0-or-later
// The command-line conventions every program shares: --help, --version, "--"
// ends the options, any other option is a usage error.
#pragma once

#include <string>
#include <vector>

struct program_args {
    enum action_t { RUN, HELP, VERSION, CHECK, PRINT_CONFIG, PRINT_GWYS, USAGE_ERROR };
    action_t action = RUN;
    // The program name and the arguments left after the options, as talvex_main takes them.
    std::vector<char *> argv;
    std::string error;  // for USAGE_ERROR
    // With --check: --quiet prints only the faults and the summary; --user NAME checks the
    // files as that user reaches them (empty: the service's user when run as root).
    bool quiet = false;
    std::string user;
};

// with_check: the program knows --check, --print-config and --print-gwys (each then wants
// exactly one argument: the configuration, or for --print-gwys a gateway list) and, beside
// --check, --quiet and --user NAME.
program_args parse_program_args(int argc, char **argv, bool with_check);

// The --version line: the program name and the project's version.
void print_version(const char *program);
// The link programs' --version line: the package's version, and the one the engine gives
// itself towards peers and in its log's start line.
void print_engine_version(const char *program);
// A usage error on standard error, pointing at --help; returns the exit code 1.
int print_usage_error(const char *program, const std::string &error);
