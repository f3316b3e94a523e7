// SPDX-License-Identifier: GPL-2.0-or-later
// Test support for recorded phrases: DVTOOL files of placeholder phrases whose voice bytes
// tell which phrase and which of its frames they are, and reading such files back.
#pragma once

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/frames.h"
#include "fixture.h"

// A DVTOOL file of the records given: keyword, record count, each record behind its length word.
inline std::string dvtool_file(const std::vector<Bytes> &records) {
    std::string f = "DVTOOL";
    const uint32_t n = static_cast<uint32_t>(records.size());
    for (int i = 0; i < 4; ++i) f += static_cast<char>(n >> (8 * i));
    for (const Bytes &r : records) {
        f += static_cast<char>(r.size() & 0xFF);
        f += static_cast<char>(r.size() >> 8);
        f.append(r.begin(), r.end());
    }
    return f;
}

// The 9 voice bytes of frame i of the phrase tagged tag: no two phrases' frames alike, none silent.
inline Bytes phrase_voice(const std::string &tag, int i) {
    Bytes v(9);
    for (int k = 0; k < 9; ++k)
        v[k] = static_cast<uint8_t>(k < static_cast<int>(tag.size()) ? tag[k] : 0x11 * k);
    v[8] = static_cast<uint8_t>(0x80 + i);
    return v;
}

// A phrase file: one header and n voice frames of phrase_voice(tag, i).
inline std::string phrase_file(const std::string &tag, int n) {
    std::vector<Bytes> r;
    Bytes h(DSVT_HEADER_LEN, 0);
    std::memcpy(h.data(), "DSVT", 4);
    h[DSVT_FRAME_TYPE] = 0x10;
    h[DSVT_STREAM_KIND] = 0x20;
    h[DSVT_SEQ] = 0x80;
    r.push_back(h);
    for (int i = 0; i < n; ++i) {
        Bytes v(DSVT_VOICE_LEN, 0);
        std::memcpy(v.data(), "DSVT", 4);
        v[DSVT_FRAME_TYPE] = 0x20;
        v[DSVT_STREAM_KIND] = 0x20;
        v[DSVT_SEQ] = static_cast<uint8_t>((i % 21) | (i + 1 == n ? 0x40 : 0));
        const Bytes p = phrase_voice(tag, i);
        std::copy(p.begin(), p.end(), v.begin() + DSVT_VOICE);
        r.push_back(v);
    }
    return dvtool_file(r);
}

// Writes phrases (name -> frames) into dir/voice, and the sequences file when given.
inline void make_voice_set(const std::string &dir, const std::vector<std::pair<std::string, int>> &phrases,
                           const char *sequences) {
    mkdir((dir + "/voice").c_str(), 0755);
    for (const auto &p : phrases) write_file(dir + "/voice/" + p.first + ".dat", phrase_file(p.first, p.second));
    if (sequences) write_file(dir + "/voice/sequences", sequences);
}

// The records of a DVTOOL file's bytes; empty when it is none.
inline std::vector<Bytes> dvtool_records_of(const std::string &f) {
    std::vector<Bytes> out;
    if (f.size() < 10 || f.compare(0, 6, "DVTOOL") != 0) return out;
    size_t at = 10;
    while (at + 2 <= f.size()) {
        const size_t len = static_cast<uint8_t>(f[at]) | static_cast<uint8_t>(f[at + 1]) << 8;
        at += 2;
        if (at + len > f.size()) return {};
        out.emplace_back(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at + len));
        at += len;
    }
    return out;
}
