// SPDX-License-Identifier: GPL-2.0-or-later
// Starting a program without waiting for it: the one way the engine and the watchdog
// run site scripts.
#pragma once

// Executes the file at path (no shell reads it) with argv, which ends in a null
// pointer, and our environment and working directory. The program runs in a session
// of its own, standard input from /dev/null, standard output and error shared with
// us and no other descriptor of ours, no signal blocked, SIGPIPE at its default.
// Does not wait for it and never leaves it a zombie of ours.
// Returns 0 once the program runs, else the error number of what failed; a file
// that cannot be executed (missing, no permission, bad format) is reported here too.
int start_detached(const char *path, char *const argv[]);
