// SPDX-License-Identifier: GPL-2.0-or-later
#include "site/process.h"

#include "core/spawn.h"

// Quotes toggle grouping anywhere in a word: a"b c"d gives the one word ab cd, and an unclosed
// quote runs to the end of the line. A null line gives no words.
std::vector<std::string> split_command_line(const char *cmdline) {
    std::vector<std::string> words;
    if (!cmdline) return words;
    std::string cur;
    bool in_word = false, quoted = false;
    for (const char *p = cmdline; *p; ++p) {
        const char c = *p;
        if (!quoted && (c == ' ' || c == '\t')) {
            if (in_word) words.push_back(cur);
            cur.clear();
            in_word = false;
        } else if (c == '"') {
            quoted = !quoted;
            in_word = true;  // "" is an empty word
        } else {
            cur += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(cur);
    return words;
}

bool start_process(const char *program, const char *cmdline, int *err) {
    std::vector<std::string> words = split_command_line(cmdline);
    std::vector<char *> argv;
    argv.reserve(words.size() + 2);
    argv.push_back(const_cast<char *>(program));
    // These pointers reach into words, which must stay unchanged until start_detached returns.
    // Before them goes program as argument 0, and a null closes the list.
    for (std::string &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    const int code = start_detached(program, argv.data());
    if (err) *err = code;
    return code == 0;
}
