// SPDX-License-Identifier: GPL-2.0-or-later
// The DCS control datagrams: their layout, and what one says once its exact length and
// bytes are read. Stream frames (100 bytes) are no control datagrams and are not decoded here.
#pragma once

// The lengths that tell the control datagrams apart.
constexpr int DCS_REPLY_LEN = 14;
constexpr int DCS_NAME_KEEPALIVE_LEN = 9;
constexpr int DCS_MODULE_KEEPALIVE_LEN = 22;
constexpr int DCS_DROPPED_LEN = 19;
constexpr int DCS_CONNECT_LEN = 519;
// What we send besides the connect.
constexpr int DCS_UNLINK_LEN = 19;
constexpr int DCS_KEEPALIVE_LEN = 17;

// Offsets inside the control datagrams. A site's callsign leads the reply, the dropped
// notice, the connect and the unlink; the reflector's leads its keepalives.
constexpr int DCS_SITE_MOD = 8;     // reply, dropped, connect, unlink: the site module
constexpr int DCS_REMOTE_MOD = 9;   // reply, connect: the reflector module
constexpr int DCS_REPLY_WORD = 10;  // "ACK\0" or "NAK\0"
constexpr int DCS_NAME = 11;        // connect, unlink: the reflector's name, 8 characters
constexpr int DCS_VERSION = 19;     // connect: the program and its version
constexpr int DCS_DROPPED_NAME = 10;  // dropped: the reflector's name
// The module keepalive: the reflector's name and module, then the site's callsign and module.
constexpr int DCS_KEEPALIVE_MOD = 7;
constexpr int DCS_KEEPALIVE_SITE = 9;
constexpr int DCS_KEEPALIVE_SITE_MOD = 16;

enum class dcs_kind {
    ack,               // our connect accepted
    nak,               // refused, or (the reflector module a space) our unlink confirmed
    name_keepalive,    // the reflector's name alone
    module_keepalive,  // the reflector's name and module, the site's callsign and module
    dropped,           // the reflector has let the site's module go
    connect,           // a site asking to link to us as to a reflector
};

// Callsigns are the first seven characters DCS compares, up to the first zero byte, zero filled.
struct dcs_control {
    dcs_kind kind;
    char site[8];          // the site's callsign: ours as the reflector echoes it; a connect's sender
    char reflector[8];     // keepalives, dropped, connect
    char site_module;      // all but name_keepalive
    char reflector_module;  // ack, nak, module_keepalive, connect
};

// Decodes a DCS control datagram; false when the bytes are none. Reads bytes[0, length) only.
bool dcs_decode(const unsigned char *bytes, int length, dcs_control &out);
