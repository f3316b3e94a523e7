// SPDX-License-Identifier: GPL-2.0-or-later
#include "core/phrase_name.h"

#include <cstring>

namespace {
bool word_char(char c) {
    // Fixed ranges do not depend on the locale, and leaving out "." and "/" keeps a name from
    // leading to another directory.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
}  // namespace

bool is_phrase_word(const char *s, size_t len) {
    if (len == 0 || len > PHRASE_NAME_MAX) return false;
    for (size_t i = 0; i < len; ++i)
        if (!word_char(s[i])) return false;
    return true;
}

const char *parse_phrase_name(const char *text, size_t len, phrase_name &out) {
    out = phrase_name{};
    static const char VOICE[] = "voice/";
    const size_t vl = sizeof VOICE - 1;
    // The length is checked first because text need not be terminated. "voice/" alone leaves a
    // length of 0 and is refused below.
    if (len >= vl && std::memcmp(text, VOICE, vl) == 0) {
        out.voice = true;
        text += vl;
        len -= vl;
    }
    if (len == 0) return "no name: 1 to 32 letters, digits or _";
    if (len > PHRASE_NAME_MAX) return "longer than 32 characters";
    for (size_t i = 0; i < len; ++i)
        if (!word_char(text[i])) return "only letters, digits and _, optionally after voice/";
    // No terminator is copied; the zeros out was filled with end the name, even at 32 characters.
    std::memcpy(out.name, text, len);
    return nullptr;
}

std::string phrase_text(const phrase_name &n) { return std::string(n.voice ? "voice/" : "") + n.name; }

std::string phrase_path(const char *announce_dir, const phrase_name &n) {
    return std::string(announce_dir) + "/" + phrase_text(n) + ".dat";
}
