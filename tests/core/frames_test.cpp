// SPDX-License-Identifier: GPL-2.0-or-later
// Stream frames: checksum, slow-data text, DSTR conversion, REF framing and the
// acceptance tests of each source.
#include <cstring>
#include <string>

#include "core/frames.h"
#include "fixture.h"
#include "frame_helpers.h"

namespace {

// Feeds hand-built frames to the frame functions and compares the results byte by byte with
// literals, with the input's own bytes or with values worked out another way. sample_header
// supplies the header for the checksum, REF and acceptance tests; a test that depends on the
// checksum runs header_crc on it first. The tests share no changing state, since each works on
// local copies, so their order does not matter. Output buffers that are filled with 0xEE
// beforehand reveal a write past the end of a frame.
Bytes sample_header() {
    Bytes h = dsvt_frame(DSVT_HEADER_LEN, 0x10, 0x12, 0x34, 0x80);
    // The literal holds zero bytes, so the count has to be given; a string copy would stop after
    // 0x40.
    std::memcpy(&h[DSVT_FLAGS], "\x40\x00\x00", 3);
    std::memcpy(&h[DSVT_RPT2], "XRF001 C", 8);
    std::memcpy(&h[DSVT_RPT1], "XRF001 G", 8);
    std::memcpy(&h[DSVT_UR], "CQCQCQ  ", 8);
    std::memcpy(&h[DSVT_MY], "N0CALL  ", 8);
    std::memcpy(&h[DSVT_SFX], "ID51", 4);
    return h;
}

}  // namespace

// Each table entry is its index put through eight rounds of the reflected polynomial 0x8408. Index
// 0x80, for example, is shifted down to 1 in seven rounds, and the eighth turns that into 0x8408.
TEST(Crc, CheckValueAndTable) {
    EXPECT_EQ(crc_x25(reinterpret_cast<const unsigned char *>("123456789"), 9), 0x906E);
    for (int i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i);
        for (int b = 0; b < 8; ++b) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0x8408) : static_cast<uint16_t>(c >> 1);
        ASSERT_EQ(crc_tabccitt[i], c) << "entry " << i;
    }
}

TEST(Crc, HeaderChecksumCoversFlagsToSuffixLowByteFirst) {
    Bytes h = sample_header();
    header_crc(h.data());
    // 39 bytes are 3 of flags, four callsigns of 8 and a suffix of 4. They start at offset 15, so
    // the checksum itself follows at 54 and 55.
    const uint16_t want = crc_bitwise(&h[DSVT_FLAGS], 39);
    EXPECT_EQ(h[DSVT_CRC], want & 0xFF);
    EXPECT_EQ(h[DSVT_CRC + 1], want >> 8);

    // Bytes outside offsets 15..53 do not take part.
    Bytes other = h;
    other[DSVT_STREAMID] ^= 0xFF;
    other[DSVT_SEQ] = 0x00;
    other[DSVT_AUX] = 0x77;
    header_crc(other.data());
    EXPECT_EQ(other[DSVT_CRC], h[DSVT_CRC]);
    EXPECT_EQ(other[DSVT_CRC + 1], h[DSVT_CRC + 1]);

    // A rewrite of the callsigns gives a new checksum, recomputed over the new bytes.
    set_call_module(&h[DSVT_RPT2], "TE1ST   ", 'B');
    set_call_module(&h[DSVT_RPT1], "TE1ST   ", 'G');
    // The checksum has to be computed after both callsigns are in place, or it would describe the
    // old bytes.
    header_crc(h.data());
    const uint16_t rewritten = crc_bitwise(&h[DSVT_FLAGS], 39);
    EXPECT_NE(rewritten, want);
    // The shift binds tighter than the OR, so stored bytes 0x6E, 0x90 would read back as 0x906E.
    EXPECT_EQ(h[DSVT_CRC] | h[DSVT_CRC + 1] << 8, rewritten);
}

// Eight frames carry twenty characters in four blocks. An odd frame holds a block header and two
// characters, an even frame the next three, and every byte is XORed with 0x70, 0x4F or 0x93 by its
// position.
TEST(SlowData, TextFramesOfTheTable) {
    // The last text has twenty different letters, so a character taken from the wrong place cannot
    // go unnoticed.
    const char *texts[] = {"LINKED TO XRF001  C ", "NOT LINKED          ", "ABCDEFGHIJKLMNOPQRST"};
    for (const char *t : texts) {
        for (int k = 1; k <= 8; ++k) {
            unsigned char raw[3], got[3];
            text_row(t, k, raw);
            slow_text_triple(t, k, got);
            const unsigned char want[3] = {static_cast<unsigned char>(raw[0] ^ 0x70),
                                           static_cast<unsigned char>(raw[1] ^ 0x4F),
                                           static_cast<unsigned char>(raw[2] ^ 0x93)};
            EXPECT_EQ(Bytes(got, got + 3), Bytes(want, want + 3)) << t << " frame " << k;
        }
    }
}

TEST(SlowData, ExamplesAsTheyShowOnTheAir) {
    struct Case {
        const char *text;
        int k;
        unsigned char want[3];
    } cases[] = {
        // block header 0x40 shows as 0x30, then 'N'^0x4F, 'O'^0x93
        {"NOT LINKED          ", 1, {0x30, 0x01, 0xDC}},
        // a ten-character text: frames 5 to 8 carry block headers and scrambled spaces
        {"NOT LINKED          ", 5, {0x32, 0x6F, 0xB3}},
        {"NOT LINKED          ", 6, {0x50, 0x6F, 0xB3}},
        {"NOT LINKED          ", 7, {0x33, 0x6F, 0xB3}},
        {"NOT LINKED          ", 8, {0x50, 0x6F, 0xB3}},
        // no such text frame: the scrambled empty triple
        {"NOT LINKED          ", 0, {0x70, 0x4F, 0x93}},
        {"NOT LINKED          ", 9, {0x70, 0x4F, 0x93}},
    };
    for (const Case &c : cases) {
        unsigned char got[3];
        slow_text_triple(c.text, c.k, got);
        EXPECT_EQ(Bytes(got, got + 3), Bytes(c.want, c.want + 3)) << "frame " << c.k;
    }
    EXPECT_EQ(Bytes(SLOW_SYNC, SLOW_SYNC + 3), (Bytes{0x55, 0x2D, 0x16}));
    // Three zero bytes XORed with the scrambling bytes give those bytes themselves, which is also
    // what frames 0 and 9 return above.
    EXPECT_EQ(Bytes(SLOW_EMPTY, SLOW_EMPTY + 3), (Bytes{0x70, 0x4F, 0x93}));
}

TEST(DstrToDsvt, AllThreeLengths) {
    struct Case {
        int len;
        unsigned char dstr_type;
        int want_len;
        unsigned char want_type;
        int voice_from;  // DSTR offset of the voice bytes, 0 for a header
    } cases[] = {
        {58, 0x30, 56, 0x10, 0},
        {58, 0x13, 56, 0x10, 0},  // the length decides, not dstr_type
        {29, 0x13, 27, 0x20, 17},
        {29, 0x30, 27, 0x20, 17},
        {32, 0x16, 27, 0x20, 20},  // bytes 17-19 are dropped
    };
    for (const Case &c : cases) {
        Bytes d(c.len);
        // Every byte tells its own offset: offset 17 holds 0xB1 and has to turn up at offset 15 of
        // a converted header. The values end at 0xD9, so none can be mistaken for the 0xEE filler.
        for (int i = 0; i < c.len; ++i) d[i] = static_cast<unsigned char>(0xA0 + i);
        std::memcpy(d.data(), "DSTR", 4);
        d[DSTR_TYPE] = c.dstr_type;
        unsigned char out[64];
        std::memset(out, 0xEE, sizeof out);
        ASSERT_EQ(dstr_to_dsvt(d.data(), c.len, out), c.want_len) << c.len;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 4), "DSVT");
        EXPECT_EQ(out[4], c.want_type);
        EXPECT_EQ(Bytes(out + 5, out + 9), (Bytes{0, 0, 0, 0x20}));
        // These six bytes move down by two, from offsets 11-16 to 9-14.
        EXPECT_EQ(Bytes(out + 9, out + 15), Bytes(d.begin() + 11, d.begin() + 17)) << "aux, streamID, seq";
        if (c.voice_from == 0)
            EXPECT_EQ(Bytes(out + 15, out + 56), Bytes(d.begin() + 17, d.begin() + 58)) << "flags..crc unchanged";
        else
            EXPECT_EQ(Bytes(out + 15, out + 27), Bytes(d.begin() + c.voice_from, d.begin() + c.voice_from + 12));
        EXPECT_EQ(out[c.want_len], 0xEE) << "nothing written past the frame";
    }
    unsigned char out[64];
    const unsigned char d[60] = {'D', 'S', 'T', 'R'};
    // The refused lengths include the DSVT sizes 27 and 56 and the neighbours of the accepted
    // ones. The array is as long as the largest of them.
    for (int len : {0, 27, 30, 31, 56, 57, 59, 60}) EXPECT_EQ(dstr_to_dsvt(d, len, out), 0) << len;
}

// The first byte is the length of the whole REF frame, its own two bytes included: 56 + 2 = 58 =
// 0x3A, and 27 + 2 = 29 = 0x1D.
TEST(RefFrame, LengthWordAndFrame) {
    Bytes h = sample_header();
    unsigned char out[64];
    ASSERT_EQ(ref_frame(h.data(), 56, out), 58);
    EXPECT_EQ(out[0], 0x3A);
    EXPECT_EQ(out[1], 0x80);
    EXPECT_EQ(Bytes(out + 2, out + 58), h);

    Bytes v(27, 0x5A);
    std::memcpy(v.data(), "DSVT", 4);
    v[DSVT_SEQ] = 0x13;
    ASSERT_EQ(ref_frame(v.data(), 27, out), 29);
    EXPECT_EQ(out[0], 0x1D);
    EXPECT_EQ(out[1], 0x80);
    EXPECT_EQ(Bytes(out + 2, out + 29), v);
    EXPECT_FALSE(is_ref_stream_frame(out, 29)) << "0x5A is not a frame type";

    // The last frame: the end form reflectors recognise, 32 bytes.
    for (uint8_t seq : {0x40, 0x53}) {
        SCOPED_TRACE(seq);
        v[DSVT_SEQ] = seq;
        std::memset(out, 0xEE, sizeof out);
        ASSERT_EQ(ref_frame(v.data(), 27, out), 32);
        EXPECT_EQ(out[0], 0x20);
        EXPECT_EQ(out[1], 0x80);
        EXPECT_EQ(Bytes(out + 2, out + 29), v);
        EXPECT_EQ(Bytes(out + 29, out + 32), (Bytes{0x25, 0x1A, 0xC6}));
        EXPECT_EQ(out[32], 0xEE) << "nothing written past the frame";
    }

    // Some of these lengths exceed the 27 bytes in v, so a length has to be refused before
    // anything is copied.
    for (int len : {0, 26, 28, 55, 57}) EXPECT_EQ(ref_frame(v.data(), len, out), 0) << len;
}

TEST(Acceptance, EachSourcesTests) {
    Bytes hdr = sample_header();
    const Bytes voice = dsvt_frame(27, 0x20, 0x00, 0x00, 0x00);

    // Length and frame_type are checked separately: either type passes with either length, as the
    // two mixed cases show.
    struct Case {
        const char *what;
        Bytes b;
        bool xrf;
    } xrf_cases[] = {
        {"header", hdr, true},
        {"voice", voice, true},
        {"56 bytes with voice frame_type", [&] { Bytes b = hdr; b[4] = 0x20; return b; }(), true},
        {"27 bytes with header frame_type", [&] { Bytes b = voice; b[4] = 0x10; return b; }(), true},
        {"bad magic", [&] { Bytes b = hdr; b[3] = 'X'; return b; }(), false},
        {"frame_type 0x30", [&] { Bytes b = hdr; b[4] = 0x30; return b; }(), false},
        {"stream_kind 0x21", [&] { Bytes b = voice; b[8] = 0x21; return b; }(), false},
        {"55 bytes", Bytes(hdr.begin(), hdr.end() - 1), false},
        {"28 bytes", [&] { Bytes b = voice; b.push_back(0); return b; }(), false},
    };
    for (const Case &c : xrf_cases) EXPECT_EQ(is_xrf_stream_frame(c.b.data(), static_cast<int>(c.b.size())), c.xrf) << c.what;

    // REF: "DSVT" at 2, byte 6 and byte 10; the length word is not examined.
    for (const Case &c : xrf_cases) {
        // The two bytes in front shift each offset by two and each length with it, so the same
        // table gives the same answers.
        Bytes r = {0x00, 0x00};
        r.insert(r.end(), c.b.begin(), c.b.end());
        EXPECT_EQ(is_ref_stream_frame(r.data(), static_cast<int>(r.size())), c.xrf) << "REF " << c.what;
    }
    Bytes long_voice = {0x20, 0x80};
    long_voice.insert(long_voice.end(), voice.begin(), voice.end());
    long_voice.insert(long_voice.end(), {1, 2, 3});
    // 2 + 27 + 3 = 32, the size ref_frame gives a last frame. The three closing bytes here are
    // arbitrary, so their values are not examined either.
    EXPECT_TRUE(is_ref_stream_frame(long_voice.data(), 32));

    // DSTR of the local gateway: every fixed byte counts.
    Bytes d(58, 0);
    std::memcpy(d.data(), "DSTR", 4);
    d[6] = 0x73;
    d[7] = 0x12;
    d[8] = 0x00;
    d[9] = 0x30;
    d[10] = 0x20;
    struct DCase {
        // Offset to overwrite in the valid frame; -1 leaves it as it is.
        int at;
        unsigned char value;
        bool ok;
    } dcases[] = {{-1, 0, true},    {9, 0x13, true},  {9, 0x16, true},  {9, 0x31, false}, {3, 'T', false},
                  {6, 0x74, false}, {7, 0x11, false}, {8, 0x01, false}, {10, 0x10, false}};
    for (const DCase &c : dcases) {
        Bytes b = d;
        if (c.at >= 0) b[c.at] = c.value;
        for (int len : {58, 29, 32}) EXPECT_EQ(is_dstr_frame(b.data(), len), c.ok) << c.at << " len " << len;
    }
    // The fixed bytes of d are all valid, so only the length can refuse it.
    for (int len : {27, 30, 56, 57, 59}) EXPECT_FALSE(is_dstr_frame(d.data(), len)) << len;
}

TEST(CallField, SevenCharactersAndModule) {
    unsigned char f[9];
    // The ninth byte is a guard: it has to stay 'x', since the field is eight bytes without a
    // terminator.
    std::memset(f, 'x', sizeof f);
    set_call_module(f, "TE1ST   ", 'B');
    EXPECT_EQ(std::string(reinterpret_cast<char *>(f), 9), "TE1ST  Bx");
    set_call_module(f, "XRF001", 'G');  // shorter text: filled with spaces, never read past its end
    EXPECT_EQ(std::string(reinterpret_cast<char *>(f), 9), "XRF001 Gx");
    set_call_module(f, "ABCDEFGHIJ", 'C');
    EXPECT_EQ(std::string(reinterpret_cast<char *>(f), 9), "ABCDEFGCx");
}
