// SPDX-License-Identifier: GPL-2.0-or-later
// Frames and frame checks that several tests build the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fixture.h"

// Bit by bit, straight from the definition (reflected 0x1021, init 0xFFFF, final complement),
// so the engine's table-driven checksum is checked against something independent.
uint16_t crc_bitwise(const unsigned char *p, size_t n);

// The unscrambled slow-data row of text frame k (1 to 8) of the 20-character text t,
// built from the block layout: block header and two characters, then three characters.
void text_row(const char *t, int k, unsigned char raw[3]);

// A DSVT frame of len bytes (56 for a header, 27 for voice): "DSVT", the frame type, a voice stream,
// the stream id and the sequence byte; every other byte zero.
Bytes dsvt_frame(size_t len, uint8_t frame_type, uint8_t sid0, uint8_t sid1, uint8_t seq);

// A header with its callsign fields replaced (nullptr keeps one), as the engine is expected
// to rewrite it; the DSVT header starts at off in b; new_crc recomputes its checksum.
Bytes with_fields(Bytes b, const char *rpt2, const char *rpt1, const char *ur, bool new_crc, int off = 0);

// A DSVT frame as it must leave for a REF peer: the length word 0x80 + length, then the
// frame; a voice frame with the end mark (seq bit 0x40) in the 32-byte end form, closed
// by 25 1A C6.
Bytes ref_framed(const Bytes &dsvt);

// n bytes of b from off as text; "<short>" when b ends before them.
std::string field(const Bytes &b, int off, int n = 8);

// Whether the DSVT header at dsvt_off in b carries the right checksum.
bool crc_ok(const Bytes &b, int dsvt_off = 0);

// XRF link control datagrams: an 8-character callsign; the keepalive ends there, a
// request adds the two module letters, a reply its word ("ACK", "NAK"); then a zero byte.
Bytes xrf_keepalive(const char *call8);
Bytes xrf_request(const char *call8, char from, char to);
Bytes xrf_reply(const char *call8, char from, char to, const char *word);

// REF control datagrams.
extern const Bytes REF_CONNECT_REQ;     // 05 00 18 00 01
extern const Bytes REF_DISCONNECT_REQ;  // 05 00 18 00 00
extern const Bytes REF_KEEPALIVE;       // 03 60 00
// A login reply: 08 C0 04 00 and four bytes of word.
Bytes ref_login_reply(const char *word4);
// A dongle's login: 1C C0 04 00, the 8 callsign bytes as given, 8 zero bytes, "DV019999".
Bytes ref_login(const Bytes &call8);
// A status request of the type: 04 C0 type 00.
Bytes ref_status(uint8_t type);

// DCS datagrams, built here from their layout rather than with the engine's code.
// A DCS voice frame: the header fields, the stream, the frame's seq, its 12 voice and
// slow-data bytes (each byte differs from its neighbours unless given) and the counter.
struct DcsFrame {
    std::string rpt2 = "DCS001 C";
    std::string rpt1 = "N0ABC  B";
    std::string ur = "CQCQCQ  ";
    std::string my = "N0ABC   ";
    std::string sfx = "DCS ";
    uint8_t flags[3] = {0x00, 0x00, 0x00};
    uint8_t sid[2] = {0x21, 0x43};
};
Bytes dcs_frame(const DcsFrame &f, uint8_t seq, uint32_t counter);
// The DSVT frames a DCS frame stands for: its header (CRC computed bit by bit) and its voice.
Bytes dcs_as_dsvt_header(const DcsFrame &f);
Bytes dcs_as_dsvt_voice(const Bytes &dcs);
// A 14-byte reply: [0..6] site, space, site module, reflector module, the word and NUL.
Bytes dcs_reply(const char *site7, char site_mod, char refl_mod, const char *word3);
// A client's 519-byte connect to a reflector: its callsign and module (8 characters), its
// module again, the reflector's module, then the reflector's name (8 characters).
Bytes dcs_client_connect(const char *client8, char client_mod, char refl_mod, const char *refl8);
// The reflector's keepalives: its name C8 and NUL (9 bytes), and the one naming the
// link's modules (22 bytes).
Bytes dcs_name_keepalive(const char *name8);
Bytes dcs_module_keepalive(const char *refl7, char refl_mod, const char *site7, char site_mod);
// "dropped": the reflector has let the site's module go (19 bytes).
Bytes dcs_dropped(const char *site7, char site_mod, const char *refl7);

// A stream header as a relay test sends it; every field the relay looks at can be set.
struct HeaderSpec {
    uint8_t sid0 = 0x12, sid1 = 0x34;
    const char *rpt2 = "TE1ST  B";
    const char *rpt1 = "TE1ST  G";
    const char *ur = "CQCQCQ  ";
    const char *my = "N0ABC   ";
    uint8_t flag0 = 0x00;
};
// The header of s with a deliberately wrong checksum (only rewritten headers get a new one);
// aux1 is byte 1 of the DSVT aux field, which XRF senders set to 1.
Bytes relay_header(const HeaderSpec &s, uint8_t aux1);
// A voice frame of the stream sid0,sid1 with its own voice bytes per seq.
Bytes relay_voice(uint8_t sid0, uint8_t sid1, uint8_t seq, uint8_t aux1);
// The REF datagram a peer sends: the length word (0x80 + len0), the frame, then any tail;
// without len0, the frame's length + 2.
Bytes ref_sent(const Bytes &dsvt, uint8_t len0, const Bytes &tail = {});
Bytes ref_sent(const Bytes &dsvt);

// A DSVT stream header as a system or a user sends it, with a right checksum: calling CQ
// from my, routed by rpt2 and rpt1, with the suffix sfx (nullptr: none).
Bytes cq_header(uint8_t sid0, uint8_t sid1, const char *rpt2, const char *rpt1, const char *my, const char *sfx);
