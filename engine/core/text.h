// SPDX-License-Identifier: GPL-2.0-or-later
// Small rules for the lines of the text files talvex reads (the configuration, and any
// other KEY=value or list file), so every reader takes a comment the same way.
#pragma once

// Cuts a comment off a line, in place: a line whose first non-blank character is '#' becomes
// empty, and a '#' after a blank ends the value there, the blanks before it with it. A '#'
// inside a value ("s3cr#t", "ann#1") belongs to the value. True when something was cut.
bool strip_comment(char *line);
