// SPDX-License-Identifier: GPL-2.0-or-later
#include "core/text.h"

#include <cstring>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool strip_comment(char *line) {
    const size_t first = std::strspn(line, " \t");
    if (line[first] == '#') {
        line[0] = '\0';
        return true;
    }
    for (char *p = line + first; (p = std::strchr(p, '#')) != nullptr; ++p) {
        if (!is_blank(p[-1])) continue;
        // The blanks that set the comment apart are no part of the value either.
        while (p > line && is_blank(p[-1])) --p;
        *p = '\0';
        return true;
    }
    return false;
}
