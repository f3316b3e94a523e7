// SPDX-License-Identifier: GPL-2.0-or-later
// Stream frames: the DSVT frame, its REF-framed form, the local gateway's DSTR
// frame, the header checksum and the slow-data text. Every protocol takes its
// offsets from here.
#pragma once

#include <cstddef>
#include <cstdint>

// DSVT frame (header 56 bytes, voice 27 bytes)
constexpr int DSVT_HEADER_LEN = 56;
constexpr int DSVT_VOICE_LEN = 27;
constexpr int DSVT_MAGIC = 0;
constexpr int DSVT_FRAME_TYPE = 4;   // 0x10 header, 0x20 voice
constexpr int DSVT_STREAM_KIND = 8;  // 0x20
constexpr int DSVT_AUX = 9;
constexpr int DSVT_STREAMID = 12;
constexpr int DSVT_SEQ = 14;
constexpr int DSVT_FLAGS = 15;
constexpr int DSVT_RPT2 = 18;
constexpr int DSVT_RPT1 = 26;
constexpr int DSVT_UR = 34;
constexpr int DSVT_MY = 42;
constexpr int DSVT_SFX = 50;
constexpr int DSVT_CRC = 54;
constexpr int DSVT_VOICE = 15;
constexpr int DSVT_SLOW_DATA = 24;

constexpr unsigned char FRAME_TYPE_HEADER = 0x10;
constexpr unsigned char FRAME_TYPE_VOICE = 0x20;
constexpr unsigned char STREAM_KIND_VOICE = 0x20;
constexpr unsigned char SEQ_END = 0x40;

// REF-framed DSVT: the REF length word, then the DSVT frame.
constexpr int REF_HEADER_LEN = 58;
constexpr int REF_VOICE_LEN = 29;
constexpr int REF_VOICE_LONG_LEN = 32;  // received: only its first 29 bytes are used; sent: the end form
constexpr int REF_DSVT = 2;             // offset of the DSVT frame

// DSTR frame of the local gateway (58 header, 29 or 32 voice)
constexpr int DSTR_HEADER_LEN = 58;
constexpr int DSTR_VOICE_LEN = 29;
constexpr int DSTR_VOICE_LONG_LEN = 32;
constexpr int DSTR_CNTR = 4;
constexpr int DSTR_FIXED = 6;        // 0x73 0x12 0x00
constexpr int DSTR_TYPE = 9;
constexpr int DSTR_STREAM_KIND = 10;
constexpr int DSTR_AUX = 11;
constexpr int DSTR_STREAMID = 14;
constexpr int DSTR_SEQ = 16;
constexpr int DSTR_FLAGS = 17;
constexpr int DSTR_RPT2 = 20;
constexpr int DSTR_RPT1 = 28;
constexpr int DSTR_UR = 36;
constexpr int DSTR_MY = 44;
constexpr int DSTR_SFX = 52;
constexpr int DSTR_CRC = 56;
constexpr int DSTR_VOICE = 17;       // 29-byte frame
constexpr int DSTR_VOICE_LONG = 20;  // 32-byte frame: bytes 17-19 are dropped

// DCS voice frame: 100 bytes, every one carrying the stream's header fields (no CRC).
constexpr int DCS_FRAME_LEN = 100;
constexpr int DCS_MAGIC = 0;           // "0001"
constexpr int DCS_FLAGS = 4;           // flags, rpt2, rpt1, ur, my, sfx: DSVT offsets 15-53
constexpr int DCS_HEADER_FIELDS = 39;
constexpr int DCS_RPT2 = 7;            // its eighth character names the reflector's module
constexpr int DCS_RPT1 = 15;
constexpr int DCS_UR = 23;
constexpr int DCS_MY = 31;
constexpr int DCS_SFX = 39;
constexpr int DCS_STREAMID = 43;
constexpr int DCS_SEQ = 45;            // 0-20; SEQ_END marks the last frame
constexpr int DCS_VOICE = 46;
constexpr int DCS_SLOW_DATA = 55;
constexpr int DCS_COUNTER = 58;        // 24 bits, low byte first: 0 at the stream's first frame
constexpr int DCS_ONE = 61;            // 0x01

// Slow data
extern const unsigned char SLOW_SYNC[3];      // 0x55 0x2D 0x16, sent unscrambled
extern const unsigned char SLOW_EMPTY[3];     // three zero bytes scrambled: 0x70 0x4F 0x93
extern const unsigned char SLOW_SCRAMBLE[3];  // XOR-ed onto every other triple we write

extern const unsigned char REF_END_TAIL[3];   // 0x25 0x1A 0xC6, closing the 32-byte end form
extern const unsigned char AMBE_SILENCE[9];   // the voice of a frame we make up to end a stream

extern const uint16_t crc_tabccitt[256];

// CRC-16/X-25 over offsets 15..53 of a 56-byte DSVT header, stored low byte first at 54.
void header_crc(unsigned char *hdr);
uint16_t crc_x25(const unsigned char *data, size_t len);

// Converts a 58-, 29- or 32-byte DSTR datagram; returns the DSVT length (56 or 27), 0 for other lengths.
int dstr_to_dsvt(const unsigned char *dstr, int len, unsigned char *out);
// REF-frames a 56- or 27-byte DSVT frame; returns 58 or 29, 0 for other lengths. A voice
// frame with the end mark in seq takes the end form: length word 0x20 0x80, the 27 bytes,
// then REF_END_TAIL (32 bytes); out must hold 58 bytes.
int ref_frame(const unsigned char *dsvt, int len, unsigned char *out);
// The scrambled slow_data of text frame k (1..8) of a text of exactly 20 characters;
// any other k gives the scrambled empty triple.
void slow_text_triple(const char *text20, int k, unsigned char out[3]);

// The start every DSVT frame we make shares (magic, frame type, voice stream, aux 00 01 00,
// stream id), the other len bytes zero.
void dsvt_start(unsigned char *f, size_t len, unsigned char frame_type, const unsigned char sid[2]);

// A DCS voice frame as its DSVT header (aux 00 01 00, seq 0x80, CRC computed; 56 bytes)
// and as its DSVT voice frame (27 bytes).
void dcs_to_dsvt_header(const unsigned char *dcs, unsigned char *out);
void dcs_to_dsvt_voice(const unsigned char *dcs, unsigned char *out);
// The DCS frame of a 27-byte DSVT voice frame: the header's fields (DSVT offsets 15-53,
// DCS_HEADER_FIELDS bytes) and the stream's frame counter; out holds DCS_FRAME_LEN bytes.
void dsvt_to_dcs(const unsigned char *header_fields, const unsigned char *voice, uint32_t counter,
                 unsigned char *out);

// Whether a header's first flag byte lets its stream be passed on to a link, or its YOUR
// call be taken as a link command: zero, or only the 0x08 and 0x20 bits set.
bool relayable_flags(unsigned char flag);

// Acceptance tests per source (lengths checked by the callers' dispatch).
bool is_xrf_stream_frame(const unsigned char *buf, int len);
bool is_ref_stream_frame(const unsigned char *buf, int len);
bool is_dstr_frame(const unsigned char *buf, int len);
bool is_dcs_frame(const unsigned char *buf, int len);

// Writes the first seven characters of a callsign (up to its terminator, a shorter one
// filled with spaces) and a module letter into an 8-byte field.
void set_call_module(unsigned char *field, const char *call, char module);
// Routes a 56-byte DSVT header to module `module` of the system `call`: rpt2 names them,
// rpt1 the system's gateway ('G'), ur calls CQCQCQ when cq is set; the checksum follows.
void route_header(unsigned char *hdr, const char *call, char module, bool cq);
