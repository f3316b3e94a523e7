// SPDX-License-Identifier: GPL-2.0-or-later
#include "core/frames.h"

#include <cstring>

// Recognises, builds and converts the frames a voice stream travels in, with DSVT as the common
// form. The is_ tests tell whether a datagram has the expected length and markers; dstr_to_dsvt
// and the two dcs_to_dsvt functions turn one into DSVT, while ref_frame and dsvt_to_dcs wrap or
// rebuild DSVT for sending. The functions keep no state: stream id, sequence and counter come in
// through the arguments, and the caller provides each output buffer at full size. A header's
// checksum has to be computed after its last field is written.
const unsigned char SLOW_SYNC[3] = {0x55, 0x2D, 0x16};
const unsigned char SLOW_EMPTY[3] = {0x70, 0x4F, 0x93};
const unsigned char SLOW_SCRAMBLE[3] = {0x70, 0x4F, 0x93};
const unsigned char REF_END_TAIL[3] = {0x25, 0x1A, 0xC6};
const unsigned char AMBE_SILENCE[9] = {0x9E, 0x8D, 0x32, 0x88, 0x26, 0x1A, 0x3F, 0x61, 0xE8};

// Reflected CRC-CCITT (polynomial 0x8408)
const uint16_t crc_tabccitt[256] = {
    0x0000, 0x1189, 0x2312, 0x329B, 0x4624, 0x57AD, 0x6536, 0x74BF,
    0x8C48, 0x9DC1, 0xAF5A, 0xBED3, 0xCA6C, 0xDBE5, 0xE97E, 0xF8F7,
    0x1081, 0x0108, 0x3393, 0x221A, 0x56A5, 0x472C, 0x75B7, 0x643E,
    0x9CC9, 0x8D40, 0xBFDB, 0xAE52, 0xDAED, 0xCB64, 0xF9FF, 0xE876,
    0x2102, 0x308B, 0x0210, 0x1399, 0x6726, 0x76AF, 0x4434, 0x55BD,
    0xAD4A, 0xBCC3, 0x8E58, 0x9FD1, 0xEB6E, 0xFAE7, 0xC87C, 0xD9F5,
    0x3183, 0x200A, 0x1291, 0x0318, 0x77A7, 0x662E, 0x54B5, 0x453C,
    0xBDCB, 0xAC42, 0x9ED9, 0x8F50, 0xFBEF, 0xEA66, 0xD8FD, 0xC974,
    0x4204, 0x538D, 0x6116, 0x709F, 0x0420, 0x15A9, 0x2732, 0x36BB,
    0xCE4C, 0xDFC5, 0xED5E, 0xFCD7, 0x8868, 0x99E1, 0xAB7A, 0xBAF3,
    0x5285, 0x430C, 0x7197, 0x601E, 0x14A1, 0x0528, 0x37B3, 0x263A,
    0xDECD, 0xCF44, 0xFDDF, 0xEC56, 0x98E9, 0x8960, 0xBBFB, 0xAA72,
    0x6306, 0x728F, 0x4014, 0x519D, 0x2522, 0x34AB, 0x0630, 0x17B9,
    0xEF4E, 0xFEC7, 0xCC5C, 0xDDD5, 0xA96A, 0xB8E3, 0x8A78, 0x9BF1,
    0x7387, 0x620E, 0x5095, 0x411C, 0x35A3, 0x242A, 0x16B1, 0x0738,
    0xFFCF, 0xEE46, 0xDCDD, 0xCD54, 0xB9EB, 0xA862, 0x9AF9, 0x8B70,
    0x8408, 0x9581, 0xA71A, 0xB693, 0xC22C, 0xD3A5, 0xE13E, 0xF0B7,
    0x0840, 0x19C9, 0x2B52, 0x3ADB, 0x4E64, 0x5FED, 0x6D76, 0x7CFF,
    0x9489, 0x8500, 0xB79B, 0xA612, 0xD2AD, 0xC324, 0xF1BF, 0xE036,
    0x18C1, 0x0948, 0x3BD3, 0x2A5A, 0x5EE5, 0x4F6C, 0x7DF7, 0x6C7E,
    0xA50A, 0xB483, 0x8618, 0x9791, 0xE32E, 0xF2A7, 0xC03C, 0xD1B5,
    0x2942, 0x38CB, 0x0A50, 0x1BD9, 0x6F66, 0x7EEF, 0x4C74, 0x5DFD,
    0xB58B, 0xA402, 0x9699, 0x8710, 0xF3AF, 0xE226, 0xD0BD, 0xC134,
    0x39C3, 0x284A, 0x1AD1, 0x0B58, 0x7FE7, 0x6E6E, 0x5CF5, 0x4D7C,
    0xC60C, 0xD785, 0xE51E, 0xF497, 0x8028, 0x91A1, 0xA33A, 0xB2B3,
    0x4A44, 0x5BCD, 0x6956, 0x78DF, 0x0C60, 0x1DE9, 0x2F72, 0x3EFB,
    0xD68D, 0xC704, 0xF59F, 0xE416, 0x90A9, 0x8120, 0xB3BB, 0xA232,
    0x5AC5, 0x4B4C, 0x79D7, 0x685E, 0x1CE1, 0x0D68, 0x3FF3, 0x2E7A,
    0xE70E, 0xF687, 0xC41C, 0xD595, 0xA12A, 0xB0A3, 0x8238, 0x93B1,
    0x6B46, 0x7ACF, 0x4854, 0x59DD, 0x2D62, 0x3CEB, 0x0E70, 0x1FF9,
    0xF78F, 0xE606, 0xD49D, 0xC514, 0xB1AB, 0xA022, 0x92B9, 0x8330,
    0x7BC7, 0x6A4E, 0x58D5, 0x495C, 0x3DE3, 0x2C6A, 0x1EF1, 0x0F78,
};

// Takes one byte per step: the low byte of the running value, XOR-ed with the data, picks the
// table entry, and the high byte moves down. Starting at 0xFFFF and inverting at the end are part
// of X-25, so both ends must keep them. Empty input gives 0.
uint16_t crc_x25(const unsigned char *data, size_t len) {
    uint16_t c = 0xFFFF;
    for (size_t i = 0; i < len; ++i) c = crc_tabccitt[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFF;
}

void header_crc(unsigned char *hdr) {
    // The sum covers 54 - 15 = 39 bytes, flags to suffix, and leaves out the checksum itself. A
    // later change to any of those bytes needs another call.
    uint16_t c = crc_x25(hdr + DSVT_FLAGS, DSVT_CRC - DSVT_FLAGS);
    hdr[DSVT_CRC] = static_cast<unsigned char>(c & 0xFF);
    hdr[DSVT_CRC + 1] = static_cast<unsigned char>(c >> 8);
}

// The length alone decides between header and voice. The output is written before the input has
// been fully read, so the two buffers must not overlap.
int dstr_to_dsvt(const unsigned char *dstr, int len, unsigned char *out) {
    if (len != DSTR_HEADER_LEN && len != DSTR_VOICE_LEN && len != DSTR_VOICE_LONG_LEN) return 0;
    const bool header = len == DSTR_HEADER_LEN;
    std::memcpy(out, "DSVT", 4);
    out[DSVT_FRAME_TYPE] = header ? FRAME_TYPE_HEADER : FRAME_TYPE_VOICE;
    out[5] = out[6] = out[7] = 0;
    out[DSVT_STREAM_KIND] = STREAM_KIND_VOICE;
    std::memcpy(out + DSVT_AUX, dstr + DSTR_AUX, 3);
    std::memcpy(out + DSVT_STREAMID, dstr + DSTR_STREAMID, 2);
    out[DSVT_SEQ] = dstr[DSTR_SEQ];
    if (header) {
        // Copies 56 - 15 = 41 bytes: the 39 field bytes and the two checksum bytes behind them, so
        // the sender's checksum is carried over and not computed again.
        std::memcpy(out + DSVT_FLAGS, dstr + DSTR_FLAGS, DSVT_HEADER_LEN - DSVT_FLAGS);
        return DSVT_HEADER_LEN;
    }
    const int from = len == DSTR_VOICE_LEN ? DSTR_VOICE : DSTR_VOICE_LONG;
    // Twelve bytes, 9 of voice and 3 of slow data, from offset 17 of the short frame or 20 of the
    // long one.
    std::memcpy(out + DSVT_VOICE, dstr + from, DSVT_VOICE_LEN - DSVT_VOICE);
    return DSVT_VOICE_LEN;
}

int ref_frame(const unsigned char *dsvt, int len, unsigned char *out) {
    if (len != DSVT_HEADER_LEN && len != DSVT_VOICE_LEN) return 0;
    // Reflectors see the end of a stream over REF only in the longer end form.
    const bool end = len == DSVT_VOICE_LEN && (dsvt[DSVT_SEQ] & SEQ_END) != 0;
    const int total = end ? REF_VOICE_LONG_LEN : len + 2;
    // The frame moves before the length word is written, and memmove allows overlap, so dsvt may
    // be the same buffer as out. The end mark is read above because after such a move
    // dsvt[DSVT_SEQ] would be a different byte.
    std::memmove(out + REF_DSVT, dsvt, len);
    out[0] = static_cast<unsigned char>(total & 0xFF);
    // The length takes 13 bits, low byte first, and the top three bits of the second byte are set
    // to 100. A header of 56 + 2 = 58 bytes gives 0x3A 0x80, a voice frame of 29 gives 0x1D 0x80.
    out[1] = static_cast<unsigned char>(0x80 | ((total >> 8) & 0x1F));
    if (end) std::memcpy(out + REF_DSVT + DSVT_VOICE_LEN, REF_END_TAIL, sizeof REF_END_TAIL);
    return total;
}

// The 20 characters go out as four blocks of five, each spread over two frames: an odd k carries
// the block's marker and two characters, the even k after it the other three. For k = 3 the block
// is 1, giving 0x41 and characters 5 and 6; k = 4 gives characters 7 to 9.
void slow_text_triple(const char *text20, int k, unsigned char out[3]) {
    if (k < 1 || k > 8) {
        std::memcpy(out, SLOW_EMPTY, 3);
        return;
    }
    const int block = (k - 1) / 2;
    unsigned char raw[3];
    if ((k - 1) % 2 == 0) {
        raw[0] = static_cast<unsigned char>(0x40 + block);
        raw[1] = static_cast<unsigned char>(text20[block * 5]);
        raw[2] = static_cast<unsigned char>(text20[block * 5 + 1]);
    } else {
        raw[0] = static_cast<unsigned char>(text20[block * 5 + 2]);
        raw[1] = static_cast<unsigned char>(text20[block * 5 + 3]);
        raw[2] = static_cast<unsigned char>(text20[block * 5 + 4]);
    }
    // XOR undoes itself, so the same three bytes restore the text. The first marker, 0x40, goes
    // out as 0x40 ^ 0x70 = 0x30.
    for (int i = 0; i < 3; ++i) out[i] = raw[i] ^ SLOW_SCRAMBLE[i];
}

// Clears the two permitted bits and wants nothing left: 0x28 passes, while 0x48 leaves 0x40 and is
// refused.
bool relayable_flags(unsigned char flag) { return (flag & ~0x28) == 0; }

bool is_xrf_stream_frame(const unsigned char *buf, int len) {
    // The length test comes first so that the offsets read below lie inside the datagram.
    if (len != DSVT_HEADER_LEN && len != DSVT_VOICE_LEN) return false;
    return std::memcmp(buf, "DSVT", 4) == 0 &&
           (buf[DSVT_FRAME_TYPE] == FRAME_TYPE_HEADER || buf[DSVT_FRAME_TYPE] == FRAME_TYPE_VOICE) &&
           buf[DSVT_STREAM_KIND] == STREAM_KIND_VOICE;
}

bool is_ref_stream_frame(const unsigned char *buf, int len) {
    if (len != REF_HEADER_LEN && len != REF_VOICE_LEN && len != REF_VOICE_LONG_LEN) return false;
    // From here the checks are those of is_xrf_stream_frame, made behind the two length bytes.
    const unsigned char *d = buf + REF_DSVT;
    return std::memcmp(d, "DSVT", 4) == 0 &&
           (d[DSVT_FRAME_TYPE] == FRAME_TYPE_HEADER || d[DSVT_FRAME_TYPE] == FRAME_TYPE_VOICE) &&
           d[DSVT_STREAM_KIND] == STREAM_KIND_VOICE;
}

bool is_dstr_frame(const unsigned char *buf, int len) {
    if (len != DSTR_HEADER_LEN && len != DSTR_VOICE_LEN && len != DSTR_VOICE_LONG_LEN) return false;
    return std::memcmp(buf, "DSTR", 4) == 0 && buf[DSTR_FIXED] == 0x73 && buf[DSTR_FIXED + 1] == 0x12 &&
           buf[DSTR_FIXED + 2] == 0x00 &&
           (buf[DSTR_TYPE] == 0x30 || buf[DSTR_TYPE] == 0x13 || buf[DSTR_TYPE] == 0x16) &&
           buf[DSTR_STREAM_KIND] == STREAM_KIND_VOICE;
}

bool is_dcs_frame(const unsigned char *buf, int len) {
    return len == DCS_FRAME_LEN && std::memcmp(buf + DCS_MAGIC, "0001", 4) == 0;
}

// Clears the whole frame first, so sid must not point into f, and len must be at least 14 to hold
// the stream id. Sequence and payload stay zero for the caller to fill in.
void dsvt_start(unsigned char *f, size_t len, unsigned char frame_type, const unsigned char sid[2]) {
    std::memset(f, 0, len);
    std::memcpy(f, "DSVT", 4);
    f[DSVT_FRAME_TYPE] = frame_type;
    f[DSVT_STREAM_KIND] = STREAM_KIND_VOICE;
    f[DSVT_AUX + 1] = 0x01;
    std::memcpy(f + DSVT_STREAMID, sid, 2);
}

void dcs_to_dsvt_header(const unsigned char *dcs, unsigned char *out) {
    dsvt_start(out, DSVT_HEADER_LEN, FRAME_TYPE_HEADER, dcs + DCS_STREAMID);
    out[DSVT_SEQ] = 0x80;
    std::memcpy(out + DSVT_FLAGS, dcs + DCS_FLAGS, DCS_HEADER_FIELDS);
    // DCS frames carry no checksum, so it is made here, once the 39 field bytes are in place.
    header_crc(out);
}

void dcs_to_dsvt_voice(const unsigned char *dcs, unsigned char *out) {
    dsvt_start(out, DSVT_VOICE_LEN, FRAME_TYPE_VOICE, dcs + DCS_STREAMID);
    // Copied whole, so an end mark in the DCS sequence byte carries over to the DSVT frame.
    out[DSVT_SEQ] = dcs[DCS_SEQ];
    std::memcpy(out + DSVT_VOICE, dcs + DCS_VOICE, 12);
}

// header_fields points at the flags byte, DSVT offset 15, and not at the start of the header.
// Stream id and sequence come from the voice frame. Bytes 62 to 99 stay zero from the memset.
void dsvt_to_dcs(const unsigned char *header_fields, const unsigned char *voice, uint32_t counter,
                 unsigned char *out) {
    std::memset(out, 0, DCS_FRAME_LEN);
    std::memcpy(out + DCS_MAGIC, "0001", 4);
    std::memcpy(out + DCS_FLAGS, header_fields, DCS_HEADER_FIELDS);
    std::memcpy(out + DCS_STREAMID, voice + DSVT_STREAMID, 2);
    out[DCS_SEQ] = voice[DSVT_SEQ];
    std::memcpy(out + DCS_VOICE, voice + DSVT_VOICE, 12);
    // Only the low 24 bits are sent: 0x012345 goes out as 45 23 01, and the count after 0xFFFFFF
    // appears as 0.
    out[DCS_COUNTER] = static_cast<unsigned char>(counter & 0xFF);
    out[DCS_COUNTER + 1] = static_cast<unsigned char>((counter >> 8) & 0xFF);
    out[DCS_COUNTER + 2] = static_cast<unsigned char>((counter >> 16) & 0xFF);
    out[DCS_ONE] = 0x01;
}

void set_call_module(unsigned char *field, const char *call, char module) {
    // Stops at a terminator so a short callsign text is never read past its end.
    const size_t n = strnlen(call, 7);
    // At most seven characters are taken, which keeps the eighth place for the module: "ABC12"
    // with module B becomes "ABC12", two spaces and "B". No terminator is written.
    std::memcpy(field, call, n);
    std::memset(field + n, ' ', 7 - n);
    field[7] = static_cast<unsigned char>(module);
}

void route_header(unsigned char *hdr, const char *call, char module, bool cq) {
    set_call_module(hdr + DSVT_RPT2, call, module);
    set_call_module(hdr + DSVT_RPT1, call, 'G');
    if (cq) std::memcpy(hdr + DSVT_UR, "CQCQCQ  ", 8);
    // Must stay last, as rpt2, rpt1 and ur all lie within the bytes the checksum covers. Without
    // cq the ur field keeps what it held.
    header_crc(hdr);
}
