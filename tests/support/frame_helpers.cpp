// SPDX-License-Identifier: GPL-2.0-or-later
#include "frame_helpers.h"

#include <cstring>

#include "core/frames.h"

// Builds the byte sequences the tests send or expect, and reads fields and checksums back out of
// frames. The DSVT headers and voice frames start from dsvt_frame and then get their fields;
// ref_framed and ref_sent put the REF length word in front. The DCS builders write to fixed
// offsets, and dcs_as_dsvt_header and dcs_as_dsvt_voice turn such a frame into its DSVT
// equivalents. No state is kept between calls, but a checksum has to be computed after the last
// change to the bytes it covers, as with_fields and cq_header do.
uint16_t crc_bitwise(const unsigned char *p, size_t n) {
    uint16_t c = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        // 0x8408 is 0x1021 with its bits reversed, because this loop shifts towards the low bit.
        // With n = 0 the result is 0x0000, the complement of the start value.
        for (int b = 0; b < 8; ++b) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0x8408) : static_cast<uint16_t>(c >> 1);
    }
    return static_cast<uint16_t>(~c);
}

// Two rows share a block of five characters. For k = 3 the block is 1, giving 0x41, t[5], t[6]; k
// = 4 gives t[7] to t[9]. Row 8 reads up to t[19], so a shorter text must be padded by the caller.
void text_row(const char *t, int k, unsigned char raw[3]) {
    const int block = (k - 1) / 2;
    if (k % 2 == 1) {
        raw[0] = static_cast<unsigned char>(0x40 + block);
        raw[1] = static_cast<unsigned char>(t[5 * block]);
        raw[2] = static_cast<unsigned char>(t[5 * block + 1]);
    } else {
        for (int i = 0; i < 3; ++i) raw[i] = static_cast<unsigned char>(t[5 * block + 2 + i]);
    }
}

// len must reach past DSVT_SEQ, since the writes are not bounds-checked.
Bytes dsvt_frame(size_t len, uint8_t frame_type, uint8_t sid0, uint8_t sid1, uint8_t seq) {
    Bytes b(len, 0);
    std::memcpy(b.data(), "DSVT", 4);
    b[DSVT_FRAME_TYPE] = frame_type;
    b[DSVT_STREAM_KIND] = STREAM_KIND_VOICE;
    b[DSVT_STREAMID] = sid0;
    b[DSVT_STREAMID + 1] = sid1;
    b[DSVT_SEQ] = seq;
    return b;
}

std::string field(const Bytes &b, int off, int n) {
    if (b.size() < static_cast<size_t>(off + n)) return "<short>";
    return std::string(b.begin() + off, b.begin() + off + n);
}

// The checksum covers DSVT_FLAGS up to, not including, DSVT_CRC and is stored low byte first. A
// frame too short for a whole header counts as wrong.
bool crc_ok(const Bytes &b, int dsvt_off) {
    if (b.size() < static_cast<size_t>(dsvt_off + DSVT_HEADER_LEN)) return false;
    const uint16_t c = crc_x25(&b[dsvt_off + DSVT_FLAGS], DSVT_CRC - DSVT_FLAGS);
    return b[dsvt_off + DSVT_CRC] == (c & 0xFF) && b[dsvt_off + DSVT_CRC + 1] == (c >> 8);
}

Bytes xrf_keepalive(const char *call8) {
    Bytes b(call8, call8 + 8);
    b.push_back(0);
    return b;
}

Bytes xrf_request(const char *call8, char from, char to) {
    Bytes b(call8, call8 + 8);
    b.push_back(static_cast<uint8_t>(from));
    b.push_back(static_cast<uint8_t>(to));
    b.push_back(0);
    return b;
}

Bytes xrf_reply(const char *call8, char from, char to, const char *word) {
    Bytes b = xrf_request(call8, from, to);
    // Drops the request's closing zero so that the word follows the module letters directly; the
    // reply ends up 14 bytes long.
    b.resize(10);
    b.insert(b.end(), word, word + 3);
    b.push_back(0);
    return b;
}

Bytes ref_framed(const Bytes &dsvt) {
    // The size test keeps headers out of the end form. An end frame makes 2 + 27 + 3 = 32 bytes; a
    // 56-byte header gets 58 as its length byte.
    const bool end = dsvt.size() == 27 && (dsvt[14] & 0x40) != 0;
    Bytes b{static_cast<uint8_t>(end ? 32 : dsvt.size() + 2), 0x80};
    b.insert(b.end(), dsvt.begin(), dsvt.end());
    if (end) b.insert(b.end(), {0x25, 0x1A, 0xC6});
    return b;
}

const Bytes REF_CONNECT_REQ{0x05, 0x00, 0x18, 0x00, 0x01};
const Bytes REF_DISCONNECT_REQ{0x05, 0x00, 0x18, 0x00, 0x00};
const Bytes REF_KEEPALIVE{0x03, 0x60, 0x00};

Bytes ref_login_reply(const char *word4) {
    Bytes b{0x08, 0xC0, 0x04, 0x00};
    b.insert(b.end(), word4, word4 + 4);
    return b;
}

Bytes ref_login(const Bytes &call8) {
    Bytes b{0x1C, 0xC0, 0x04, 0x00};
    b.insert(b.end(), call8.begin(), call8.end());
    // Zero-fills up to offset 20, so the whole login is 28 bytes, the 0x1C of its first byte.
    b.resize(20, 0);
    for (char c : std::string("DV019999")) b.push_back(static_cast<uint8_t>(c));
    return b;
}

Bytes ref_status(uint8_t type) { return Bytes{0x04, 0xC0, type, 0x00}; }

Bytes with_fields(Bytes b, const char *rpt2, const char *rpt1, const char *ur, bool new_crc, int off) {
    if (rpt2) std::memcpy(&b[off + DSVT_RPT2], rpt2, 8);
    if (rpt1) std::memcpy(&b[off + DSVT_RPT1], rpt1, 8);
    if (ur) std::memcpy(&b[off + DSVT_UR], ur, 8);
    // Has to come after the copies, as the checksum covers these fields. Without new_crc the old
    // checksum bytes stay.
    if (new_crc) header_crc(&b[off]);
    return b;
}

namespace {
// Pads a short text with spaces and cuts a long one at n; no NUL is written.
void put_text(Bytes &b, size_t off, const std::string &s, size_t n) {
    for (size_t i = 0; i < n; ++i) b[off + i] = i < s.size() ? static_cast<uint8_t>(s[i]) : ' ';
}
}  // namespace

Bytes dcs_frame(const DcsFrame &f, uint8_t seq, uint32_t counter) {
    Bytes b(100, 0);
    std::memcpy(b.data(), "0001", 4);
    for (int i = 0; i < 3; ++i) b[4 + i] = f.flags[i];
    put_text(b, 7, f.rpt2, 8);
    put_text(b, 15, f.rpt1, 8);
    put_text(b, 23, f.ur, 8);
    put_text(b, 31, f.my, 8);
    put_text(b, 39, f.sfx, 4);
    b[43] = f.sid[0];
    b[44] = f.sid[1];
    b[45] = seq;
    // Uses only the low five bits of seq, so seq 0x41 yields the same bytes as 0x01, starting at
    // 0x31.
    for (int i = 0; i < 12; ++i) b[46 + i] = static_cast<uint8_t>(0x30 + 3 * i + (seq & 0x1F));
    // The counter goes out low byte first in 24 bits: 0x012345 becomes 45 23 01, and higher bits
    // are lost.
    b[58] = static_cast<uint8_t>(counter & 0xFF);
    b[59] = static_cast<uint8_t>((counter >> 8) & 0xFF);
    b[60] = static_cast<uint8_t>((counter >> 16) & 0xFF);
    b[61] = 0x01;
    return b;
}

Bytes dcs_as_dsvt_header(const DcsFrame &f) {
    const Bytes d = dcs_frame(f, 0, 0);
    Bytes h = dsvt_frame(56, 0x10, f.sid[0], f.sid[1], 0x80);
    h[10] = 0x01;  // aux 00 01 00
    // 39 bytes are the three flags plus 36 characters of callsign fields, ending just before the
    // stream id at offset 43.
    std::memcpy(&h[15], &d[4], 39);
    const uint16_t c = crc_bitwise(&h[15], 39);
    h[54] = static_cast<uint8_t>(c & 0xFF);
    h[55] = static_cast<uint8_t>(c >> 8);
    return h;
}

// The sequence byte is taken over whole, so an end mark in the DCS frame survives. dcs needs at
// least 58 bytes.
Bytes dcs_as_dsvt_voice(const Bytes &dcs) {
    Bytes v = dsvt_frame(27, 0x20, dcs[43], dcs[44], dcs[45]);
    v[10] = 0x01;
    std::memcpy(&v[15], &dcs[46], 12);
    return v;
}

Bytes dcs_reply(const char *site7, char site_mod, char refl_mod, const char *word3) {
    Bytes b(14, 0);
    put_text(b, 0, site7, 7);
    b[7] = ' ';
    b[8] = static_cast<uint8_t>(site_mod);
    b[9] = static_cast<uint8_t>(refl_mod);
    std::memcpy(&b[10], word3, 3);
    return b;
}

Bytes dcs_name_keepalive(const char *name8) {
    Bytes b(9, 0);
    put_text(b, 0, name8, 8);
    return b;
}

Bytes dcs_module_keepalive(const char *refl7, char refl_mod, const char *site7, char site_mod) {
    Bytes b(22, 0);
    put_text(b, 0, refl7, 7);
    b[7] = static_cast<uint8_t>(refl_mod);
    b[8] = ' ';
    put_text(b, 9, site7, 7);
    b[16] = b[17] = static_cast<uint8_t>(site_mod);
    b[18] = 0x0A;
    b[19] = 0x00;
    b[20] = b[21] = 0x20;
    return b;
}

Bytes dcs_dropped(const char *site7, char site_mod, const char *refl7) {
    Bytes b(19, 0);
    put_text(b, 0, site7, 7);
    b[7] = ' ';
    b[8] = static_cast<uint8_t>(site_mod);
    b[9] = 0;
    put_text(b, 10, refl7, 7);
    b[17] = ' ';
    b[18] = 0;
    return b;
}

Bytes relay_header(const HeaderSpec &s, uint8_t aux1) {
    Bytes b = dsvt_frame(DSVT_HEADER_LEN, FRAME_TYPE_HEADER, s.sid0, s.sid1, 0x80);
    b[DSVT_AUX + 1] = aux1;
    b[DSVT_FLAGS] = s.flag0;
    std::memcpy(&b[DSVT_RPT2], s.rpt2, 8);
    std::memcpy(&b[DSVT_RPT1], s.rpt1, 8);
    std::memcpy(&b[DSVT_UR], s.ur, 8);
    std::memcpy(&b[DSVT_MY], s.my, 8);
    std::memcpy(&b[DSVT_SFX], "ABCD", 4);
    // A fixed value, so a header passed on untouched can be told from one whose checksum was
    // recomputed.
    b[DSVT_CRC] = 0xEE;
    b[DSVT_CRC + 1] = 0xEE;
    return b;
}

Bytes relay_voice(uint8_t sid0, uint8_t sid1, uint8_t seq, uint8_t aux1) {
    Bytes b = dsvt_frame(DSVT_VOICE_LEN, FRAME_TYPE_VOICE, sid0, sid1, seq);
    b[DSVT_AUX + 1] = aux1;
    // Seq 0 gives A0 to AB and seq 1 gives A1 to AC, so neighbouring frames differ in every voice
    // byte.
    for (int i = 0; i < 12; ++i) b[DSVT_VOICE + i] = static_cast<uint8_t>(0xA0 + i + seq);
    return b;
}

// len0 is written as given and does not follow the size of tail; unlike ref_framed, nothing is
// added for an end mark.
Bytes ref_sent(const Bytes &dsvt, uint8_t len0, const Bytes &tail) {
    Bytes b{len0, 0x80};
    b.insert(b.end(), dsvt.begin(), dsvt.end());
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

Bytes ref_sent(const Bytes &dsvt) { return ref_sent(dsvt, static_cast<uint8_t>(dsvt.size() + 2)); }

Bytes cq_header(uint8_t sid0, uint8_t sid1, const char *rpt2, const char *rpt1, const char *my, const char *sfx) {
    Bytes b = dsvt_frame(DSVT_HEADER_LEN, FRAME_TYPE_HEADER, sid0, sid1, 0x80);
    std::memcpy(&b[DSVT_RPT2], rpt2, 8);
    std::memcpy(&b[DSVT_RPT1], rpt1, 8);
    std::memcpy(&b[DSVT_UR], "CQCQCQ  ", 8);
    std::memcpy(&b[DSVT_MY], my, 8);
    // Without a suffix the four bytes stay zero, not spaces, and the checksum below is computed
    // over them that way.
    if (sfx) std::memcpy(&b[DSVT_SFX], sfx, 4);
    header_crc(b.data());
    return b;
}

// Byte 10 and everything from 19 on stay zero. Both names must supply 8 readable characters, since
// they are copied without padding.
Bytes dcs_client_connect(const char *client8, char client_mod, char refl_mod, const char *refl8) {
    Bytes b(519, 0);
    std::memcpy(b.data(), client8, 8);
    b[8] = static_cast<uint8_t>(client_mod);
    b[9] = static_cast<uint8_t>(refl_mod);
    std::memcpy(&b[11], refl8, 8);
    return b;
}
