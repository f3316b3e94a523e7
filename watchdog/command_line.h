// The command line both watchdog programs take: one settings file.
#pragma once

#include <string>

// Handles --help (usage on standard output, 0), --version (0) and usage errors
// (an unknown option or not exactly one file: usage on standard error, 1).
// Returns -1 with *settings_path set when the program should run.
int parse_watch_command_line(int argc, char **argv, const char *program, std::string *settings_path);
