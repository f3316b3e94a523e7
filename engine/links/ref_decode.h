// SPDX-License-Identifier: GPL-2.0-or-later
// The REF control datagrams: their layout, and what one says once its exact length and
// bytes are read. Stream frames (REF-framed DSVT) are no control datagrams and are not
// decoded here.
#pragma once

// Each control datagram's length, and the bytes it is known by: a keepalive is any three
// bytes (ours are REF_ACK), a status request 04 C0, the item, 00.
constexpr int REF_KEEPALIVE_LEN = 3;
inline constexpr unsigned char REF_ACK[3] = {0x03, 0x60, 0x00};
constexpr int REF_STATUS_LEN = 4;
constexpr int REF_CONTROL_LEN = 5;
inline constexpr unsigned char REF_CONNECT[5] = {0x05, 0x00, 0x18, 0x00, 0x01};
inline constexpr unsigned char REF_DISCONNECT[5] = {0x05, 0x00, 0x18, 0x00, 0x00};
// The login reply, the update notice and the login by their first four bytes.
constexpr int REF_REPLY_LEN = 8;
inline constexpr unsigned char REF_REPLY_HEAD[4] = {0x08, 0xC0, 0x04, 0x00};
constexpr int REF_NOTICE_LEN = 24;
inline constexpr unsigned char REF_NOTICE_HEAD[4] = {0x18, 0xC0, 0x03, 0x00};
constexpr int REF_LOGIN_LEN = 28;
inline constexpr unsigned char REF_LOGIN_HEAD[4] = {0x1C, 0xC0, 0x04, 0x00};

// Offsets inside the login, the update notice and the login reply.
constexpr int REF_CALL = 4;
constexpr int REF_RPTR = 12;
constexpr int REF_DV = 20;
constexpr int REF_WORD = 4;

enum class ref_kind {
    connect,      // a dongle user connecting, or a system answering our connect
    disconnect,   // a system or a dongle user leaving (or answering our disconnect)
    keepalive,    // any three bytes
    status,       // a dongle user asks for a list: 04 C0, the item, 00
    login_reply,  // a system's answer to our login
    notice,       // a system's update notice
    login,        // a dongle user logging in
};

// A system's answer to our login: "OKR" and any byte, "FAIL" or "BUSY".
enum class ref_answer { ok, fail, busy };

// What a status request asks for; the values are the bytes on the wire.
enum class ref_status_item : unsigned char {
    version = 0x03,
    linked = 0x05,
    users = 0x06,
    last_heard = 0x07,
    date = 0x08,
};

struct ref_control {
    ref_kind kind;
    ref_answer answer;     // login_reply
    ref_status_item item;  // status
    // The callsign field: of a notice up to its first zero byte; of a login as sent, its
    // zero padding made space padding (the first character stays as sent).
    char call[9];
    char rptr[9];  // notice: the repeater field up to its first zero byte
    char dv[9];    // login: the program field up to its first zero byte
};

// Decodes a REF control datagram; false when the bytes are none. Reads bytes[0, length) only.
bool ref_decode(const unsigned char *bytes, int length, ref_control &out);
