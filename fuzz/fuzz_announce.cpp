// SPDX-License-Identifier: GPL-2.0-or-later
// A DVTOOL announcement file played to the local gateway. The first byte picks the module
// and whether a text replaces the file's own slow data; the rest is the file.
#include <cstdio>
#include <cstring>

#include "core/state.h"
#include "fuzz_engine.h"
#include "talvex.h"
#include "site/announce.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    fuzz_fresh_engine();
    transmission t;
    t.kind = transmission_kind::announcement;
    t.module = static_cast<char>('A' + data[0] % 3);
    t.has_text = (data[0] & 0x80) != 0;
    std::memcpy(t.text, "LINKED XRF123 C     ", 20);
    std::strcpy(t.path, "fuzz.dat");
    FILE *f = fmemopen(const_cast<uint8_t *>(data + 1), size - 1, "rb");
    if (!f) return 0;  // an empty rest: fmemopen refuses a buffer of 0 bytes
    // Step by step as the loop plays it, without the pacing: the file is under test.
    if (announcement_open(t, f))
        while (announcement_step(t)) {
        }
    return 0;
}
