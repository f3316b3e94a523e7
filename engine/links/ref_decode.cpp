// SPDX-License-Identifier: GPL-2.0-or-later
#include "links/ref_decode.h"

#include <cstring>

namespace {

bool starts(const unsigned char *b, const unsigned char *head, int n) { return std::memcmp(b, head, n) == 0; }

// A text field of 8 bytes up to its first zero byte, zero filled.
void text_field(const unsigned char *field, char (&out)[9]) {
    // Copies only the bytes before the first zero, at most 8, and writes no terminator: out must
    // arrive zeroed, as ref_decode leaves it.
    std::memcpy(out, field, strnlen(reinterpret_cast<const char *>(field), 8));
}

bool status(const unsigned char *b, ref_control &out) {
    if (b[0] != 0x04 || b[1] != 0xC0 || b[3] != 0x00) return false;
    // An item byte the enum does not name is refused here, so a status result carries one of the
    // five listed items.
    switch (static_cast<ref_status_item>(b[2])) {
    case ref_status_item::version:
    case ref_status_item::linked:
    case ref_status_item::users:
    case ref_status_item::last_heard:
    case ref_status_item::date: break;
    default: return false;
    }
    out.kind = ref_kind::status;
    out.item = static_cast<ref_status_item>(b[2]);
    return true;
}

bool login_reply(const unsigned char *b, ref_control &out) {
    if (!starts(b, REF_REPLY_HEAD, 4)) return false;
    const unsigned char *w = b + REF_WORD;
    if (w[0] == 'O' && w[1] == 'K' && w[2] == 'R')
        out.answer = ref_answer::ok;
    else if (std::memcmp(w, "FAIL", 4) == 0)
        out.answer = ref_answer::fail;
    else if (std::memcmp(w, "BUSY", 4) == 0)
        out.answer = ref_answer::busy;
    else
        return false;
    out.kind = ref_kind::login_reply;
    return true;
}

bool login(const unsigned char *b, ref_control &out) {
    if (!starts(b, REF_LOGIN_HEAD, 4)) return false;
    out.kind = ref_kind::login;
    std::memcpy(out.call, b + REF_CALL, 8);
    // Works back from the end and stops at the first nonzero byte, so "AB1CD" and three zeros
    // becomes "AB1CD" and three spaces, while a zero further in stays. A field of zeros keeps
    // call[0] zero and reads as an empty string.
    for (int i = 7; i >= 1 && out.call[i] == '\0'; --i) out.call[i] = ' ';
    text_field(b + REF_DV, out.dv);
    return true;
}

}  // namespace

bool ref_decode(const unsigned char *b, int length, ref_control &out) {
    // Zeroing ends the 9-byte texts after 8 characters. It also leaves kind at connect, the first
    // enumerator, so on false the caller must not read out.
    out = ref_control{};
    // The exact length is settled first, which keeps the fixed offsets inside the datagram: the
    // login's last field covers bytes 20 to 27 of 28.
    switch (length) {
    case REF_KEEPALIVE_LEN: out.kind = ref_kind::keepalive; return true;
    case REF_STATUS_LEN: return status(b, out);
    case REF_CONTROL_LEN:
        if (starts(b, REF_CONNECT, 5))
            out.kind = ref_kind::connect;
        else if (starts(b, REF_DISCONNECT, 5))
            out.kind = ref_kind::disconnect;
        else
            return false;
        return true;
    case REF_REPLY_LEN: return login_reply(b, out);
    case REF_NOTICE_LEN:
        if (!starts(b, REF_NOTICE_HEAD, 4)) return false;
        out.kind = ref_kind::notice;
        text_field(b + REF_CALL, out.call);
        text_field(b + REF_RPTR, out.rptr);
        return true;
    case REF_LOGIN_LEN: return login(b, out);
    default: return false;
    }
}
