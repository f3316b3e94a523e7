// SPDX-License-Identifier: GPL-2.0-or-later
// What the decoder targets share. The decoder reads a copy of exactly the input's bytes,
// so a read past the length is a fault the address sanitizer reports; a callsign it yields
// must end within its field, be zero filled after its text where the handlers compare the
// whole field, and reach the log as printable text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/log.h"

// The datagram as the loop's receive buffer would hold it, at most that buffer's size.
struct exact_datagram {
    exact_datagram(const uint8_t *data, size_t size)
        : length(static_cast<int>(size < 1024 ? size : 1024)), bytes(new unsigned char[length > 0 ? length : 1]) {
        std::memcpy(bytes.get(), data, static_cast<size_t>(length));
    }
    int length;
    std::unique_ptr<unsigned char[]> bytes;
};

inline void fuzz_fail(const char *what) {
    std::fprintf(stderr, "decoder invariant broken: %s\n", what);
    std::abort();
}

// A text field of n bytes: ended by a zero byte within it; with zero_filled, nothing but
// zero bytes after its text; printable once escaped for the log.
inline void check_text(const char *field, size_t n, bool zero_filled = true) {
    const void *end = std::memchr(field, 0, n);
    if (!end) fuzz_fail("text not ended within its field");
    const size_t len = static_cast<size_t>(static_cast<const char *>(end) - field);
    if (zero_filled)
        for (size_t i = len; i < n; ++i)
            if (field[i]) fuzz_fail("text field not zero filled");
    char shown[64];
    const size_t m = escape_text(field, len, shown, sizeof shown);
    for (size_t i = 0; i < m; ++i) {
        const unsigned char c = static_cast<unsigned char>(shown[i]);
        if (c < 0x20 || c == 0x7F) fuzz_fail("text not printable in the log");
    }
}
