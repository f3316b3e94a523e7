// SPDX-License-Identifier: GPL-2.0-or-later
// The name of a recorded phrase, as an administrator gives it ("linked", "voice/A"): the one
// way a name from outside becomes a file of ANNOUNCE_DIR, so nothing else reaches a path.
#pragma once

#include <cstddef>
#include <string>

constexpr size_t PHRASE_NAME_MAX = 32;

struct phrase_name {
    bool voice = false;  // in ANNOUNCE_DIR/voice, a phrase of the voice set
    char name[PHRASE_NAME_MAX + 1]{};
};

// Takes 1 to 32 characters of A-Z, a-z, 0-9 and _, optionally after "voice/"; null when
// taken, else why not.
const char *parse_phrase_name(const char *text, size_t len, phrase_name &out);
// Whether s is a bare phrase name (no "voice/"), as the sequences file names them.
bool is_phrase_word(const char *s, size_t len);
// "voice/A" or "linked", as it was written.
std::string phrase_text(const phrase_name &n);
// Its file: ANNOUNCE_DIR "/" ["voice/"] name ".dat".
std::string phrase_path(const char *announce_dir, const phrase_name &n);
