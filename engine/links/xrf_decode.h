// SPDX-License-Identifier: GPL-2.0-or-later
// The XRF control datagrams: their layout, and what one says once its exact length and
// bytes are read. Stream frames (DSVT) are no control datagrams and are not decoded here.
#pragma once

// The lengths that tell the control datagrams apart, and the offsets inside them: a
// callsign in bytes 0-7, then two module letters; a reply adds its word.
constexpr int XRF_KEEPALIVE_LEN = 9;
constexpr int XRF_REQUEST_LEN = 11;
constexpr int XRF_REPLY_LEN = 14;
constexpr int XRF_FROM_MOD = 8;    // a request: the sender's module; a reply: ours, as our request had it
constexpr int XRF_TO_MOD = 9;      // a request: the module asked for (a space: unlink)
constexpr int XRF_REPLY_WORD = 10;  // "ACK" or "NAK"

enum class xrf_kind {
    keepalive,  // a linked system's, or a DONGLE-x user registering
    link,       // a system links its module to one of ours
    unlink,     // a system unlinks its module (our module a space)
    ack,        // our link request accepted
    nak,        // our link request refused
};

struct xrf_control {
    xrf_kind kind;
    // Bytes 0-7 up to the first zero byte, zero filled: the sender's callsign (a reply
    // echoes ours).
    char call[9];
    char their_module;  // link, unlink, ack, nak
    char our_module;    // link (a space for unlink), ack, nak
};

// Decodes an XRF control datagram; false when the bytes are none. Reads bytes[0, length) only.
bool xrf_decode(const unsigned char *bytes, int length, xrf_control &out);
