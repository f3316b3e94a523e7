// SPDX-License-Identifier: GPL-2.0-or-later
// The command line both watchdog programs take: one settings file.
#pragma once

#include <string>

// Exit codes of both watchdog programs. A service manager restarts addrwatchd
// after SETUP, which may mend, but not after USAGE or SETTINGS, which need an edit.
constexpr int ADDRWATCH_EXIT_STOPPED = 0;   // --help, --version, stopped by a signal, the window closed
constexpr int ADDRWATCH_EXIT_USAGE = 1;     // unknown option, not exactly one settings file
constexpr int ADDRWATCH_EXIT_SETTINGS = 2;  // the settings file was refused
constexpr int ADDRWATCH_EXIT_SETUP = 3;     // the program could not set itself up (no window: no display)

// Handles --help (usage on standard output, ending with the program's exit_codes text),
// --version and usage errors (an unknown option or not exactly one file: usage on
// standard error, ADDRWATCH_EXIT_USAGE). Returns -1 with *settings_path set when the
// program should run.
int parse_watch_command_line(int argc, char **argv, const char *program, const char *exit_codes,
                             std::string *settings_path);
