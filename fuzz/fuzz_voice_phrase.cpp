// SPDX-License-Identifier: GPL-2.0-or-later
// A recorded phrase of the voice set, read when an announcement is composed from it and
// played to the local gateway. The input is the file voice/A.dat; the sequence speaks it three times.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/state.h"
#include "fuzz_engine.h"
#include "site/voice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_fresh_engine();
    const std::string dir = fuzz_dir() + "/announce";
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/voice").c_str(), 0755);
    config c = cfg();
    std::snprintf(c.ANNOUNCE_DIR, sizeof c.ANNOUNCE_DIR, "%s", dir.c_str());
    c.ANNOUNCE = true;
    config_use(c);
    static const char SEQ[] = "linked = A {module} A\n";
    FILE *f = std::fopen((dir + "/voice/sequences").c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(SEQ, 1, sizeof SEQ - 1, f);
    std::fclose(f);
    const std::string tmp = fuzz_file("phrase", data, size);
    if (std::rename(tmp.c_str(), (dir + "/voice/A.dat").c_str()) != 0) std::abort();

    transmission t;
    t.module = 'B';
    t.has_text = true;
    std::memcpy(t.text, "LINKED XRF123 A     ", 20);
    voice_values v;
    v.module = 'A';
    std::string why;
    if (voice_compose(sequence_kind::linked, v, t, why) != compose_result::composed) return 0;
    // Three copies of the phrase ({module} is A too) and nothing else: its voice frames, each whole.
    if (t.frames.empty() || t.frames.size() % 27 != 0) std::abort();
    // Step by step as the loop plays it, without the pacing.
    int steps = 0;
    while (voice_step(t))
        if (++steps > 7000) std::abort();
    return 0;
}
