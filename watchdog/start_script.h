// SPDX-License-Identifier: GPL-2.0-or-later
// Starting a site script without waiting for it.
#pragma once

#include <string>

// Executes the file at path directly (no shell reads the path), with the path as its
// only argument, in a session of its own, standard input from /dev/null, standard
// output and error shared with us and no other descriptor of ours. Does not wait
// for the script and never leaves it a zombie of ours. Returns false with the
// reason in *why when it cannot run at all (missing, not executable, bad format).
bool start_script(const std::string &path, std::string *why);
