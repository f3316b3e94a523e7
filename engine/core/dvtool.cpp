// SPDX-License-Identifier: GPL-2.0-or-later
#include "core/dvtool.h"

#include <cstring>

#include "core/frames.h"

// Reads and writes DVTOOL recordings and builds the records that fill them. A recording is a
// ten-byte prefix, the keyword and a 32-bit count, followed by records each led by a 16-bit
// length, low byte first. voice_header and voice_frame fill caller buffers of the two lengths
// dvtool_read accepts, 56 and 27.
const unsigned char DVTOOL_SILENCE[9] = {0x9E, 0x8D, 0x32, 0x88, 0x26, 0x1A, 0x3F, 0x61, 0xE8};

bool is_silent_voice(const unsigned char *voice9) { return std::memcmp(voice9, DVTOOL_SILENCE, 9) == 0; }

// Appends to records without clearing it, and what was read before a failure stays there.
bool dvtool_read(FILE *f, dvtool_records &records, uint32_t &count_field, std::string &err, size_t max_records) {
    unsigned char prefix[10];
    count_field = 0;
    if (fread(prefix, 1, sizeof prefix, f) != sizeof prefix) {
        err = "shorter than 10 bytes";
        return false;
    }
    if (std::memcmp(prefix, "DVTOOL", 6) != 0) {
        err = "no DVTOOL keyword";
        return false;
    }
    // The top byte is widened first, as 0x80 or more would shift into an int's sign bit. Bytes 2C
    // 01 00 00 give 300.
    count_field = prefix[6] | prefix[7] << 8 | prefix[8] << 16 | static_cast<uint32_t>(prefix[9]) << 24;
    for (;;) {
        unsigned char lw[2];
        const size_t got = fread(lw, 1, 2, f);
        // Ending is fine only between records; a single byte here is a cut length word.
        if (got == 0) return true;
        const std::string at = "record " + std::to_string(records.size() + 1) + ": ";
        if (got != 2) {
            err = at + "cut length word";
            return false;
        }
        const size_t len = lw[0] | lw[1] << 8;
        if (len != DSVT_HEADER_LEN && len != DSVT_VOICE_LEN) {
            err = at + "length " + std::to_string(len) + " is neither 56 nor 27";
            return false;
        }
        if (records.size() >= max_records) {
            err = "more than " + std::to_string(max_records) + " records";
            return false;
        }
        std::vector<unsigned char> r(len);
        if (fread(r.data(), 1, len, f) != len) {
            err = at + "cut short";
            return false;
        }
        records.push_back(std::move(r));
    }
}

bool dvtool_write(const char *path, const dvtool_records &records) {
    FILE *f = fopen(path, "wb");
    if (!f) return false;
    unsigned char prefix[10] = {'D', 'V', 'T', 'O', 'O', 'L', 0, 0, 0, 0};
    const uint32_t n = static_cast<uint32_t>(records.size());
    for (int i = 0; i < 4; ++i) prefix[6 + i] = static_cast<unsigned char>(n >> (8 * i));
    bool ok = fwrite(prefix, 1, sizeof prefix, f) == sizeof prefix;
    for (const std::vector<unsigned char> &r : records) {
        const unsigned char lw[2] = {static_cast<unsigned char>(r.size() & 0xFF),
                                     static_cast<unsigned char>(r.size() >> 8)};
        // After one failed write, ok skips the rest.
        ok = ok && fwrite(lw, 1, 2, f) == 2 && fwrite(r.data(), 1, r.size(), f) == r.size();
    }
    // fclose comes first so the file is closed even after a failure; buffered bytes may fail only
    // then.
    return fclose(f) == 0 && ok;
}

void voice_header(unsigned char hdr[56], const char *owner, char module, const unsigned char sid[2]) {
    dsvt_start(hdr, DSVT_HEADER_LEN, FRAME_TYPE_HEADER, sid);
    hdr[DSVT_SEQ] = 0x80;
    // Takes six characters, so owner must hold at least that many; two blanks fill the field to
    // eight.
    std::memcpy(hdr + DSVT_MY, owner, 6);
    std::memcpy(hdr + DSVT_MY + 6, "  ", 2);
    std::memcpy(hdr + DSVT_SFX, "RPTR", 4);
    route_header(hdr, owner, module, true);
}

void voice_frame(unsigned char v[27], const unsigned char sid[2], int k, bool last, const unsigned char *voice9,
                 const unsigned char *slow3) {
    dsvt_start(v, DSVT_VOICE_LEN, FRAME_TYPE_VOICE, sid);
    // The count runs 0 to 20 and starts over: k = 43 gives 1.
    v[DSVT_SEQ] = static_cast<unsigned char>(k % 21) | (last ? SEQ_END : 0);
    std::memcpy(v + DSVT_VOICE, voice9, 9);
    std::memcpy(v + DSVT_SLOW_DATA, slow3, 3);
}
