// SPDX-License-Identifier: GPL-2.0-or-later
// Starting a site script through the command interpreter named by SHELL_BIN.
#pragma once

#include <string>
#include <vector>

// The words of a command line as the command interpreter reads it: blanks (space, tab)
// separate words, double quotes group a word and are removed, backslashes are literal.
std::vector<std::string> split_command_line(const char *cmdline);

// Starts program with the words of cmdline as its arguments and does not wait for it,
// as start_detached does: a session of its own, standard input from /dev/null,
// standard output and error shared with us and no other descriptor of ours.
// Returns true once the program runs; on failure *err holds the error number
// (a missing or non-executable program is reported here too).
bool start_process(const char *program, const char *cmdline, int *err);
