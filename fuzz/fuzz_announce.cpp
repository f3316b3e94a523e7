// A DVTOOL announcement file played to the local gateway. The first byte picks the module
// and whether a text replaces the file's own slow data; the rest is the file.
#include <cstdio>

#include "core/state.h"
#include "fuzz_engine.h"
#include "site/announce.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    fuzz_fresh_engine();
    E().DELAY_BETWEEN = 0;  // no pacing: the file, not the clock, is under test
    const char mod = static_cast<char>('A' + data[0] % 3);
    const char *text = (data[0] & 0x80) ? "LINKED XRF123 C     " : nullptr;
    FILE *f = fmemopen(const_cast<uint8_t *>(data + 1), size - 1, "rb");
    if (!f) return 0;  // an empty rest: fmemopen refuses a buffer of 0 bytes
    gateway_sender sender;
    play_announcement(f, "fuzz.dat", mod, text, sender);
    fclose(f);
    return 0;
}
