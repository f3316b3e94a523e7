// SPDX-License-Identifier: GPL-2.0-or-later
// The sequences file's reader: any text gives sequences and problems; every sequence taken
// names only phrases that are file names of the voice set, a bad one none at all.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/phrase_name.h"
#include "site/sequences.h"

namespace {

void fail(const char *what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<sequence_problem> problems;
    const sequence_table t = parse_sequences(text, problems);
    size_t lines = 1;
    for (char c : text) lines += c == '\n';
    for (const sequence_problem &p : problems)
        if (p.line < 1 || static_cast<size_t>(p.line) > lines || p.what.empty()) fail("a problem without its line");
    for (const sequence &s : t.of) {
        if (!s.given && (s.bad || !s.items.empty())) fail("a sequence no line gave");
        if (s.bad && !s.items.empty()) fail("a bad sequence with items");
        if (s.given && !s.bad && s.items.empty()) fail("a sequence without items");
        for (const sequence_item &it : s.items) {
            if (it.kind != item_kind::phrase) continue;
            if (!is_phrase_word(it.name, std::strlen(it.name))) fail("a phrase name that is no file name");
        }
    }
    return 0;
}
