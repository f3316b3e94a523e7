// SPDX-License-Identifier: GPL-2.0-or-later
#include "links/xrf_decode.h"

#include <cstring>

bool xrf_decode(const unsigned char *b, int length, xrf_control &out) {
    out = xrf_control{};
    switch (length) {
    case XRF_KEEPALIVE_LEN: out.kind = xrf_kind::keepalive; break;
    case XRF_REQUEST_LEN:
        out.kind = b[XRF_TO_MOD] == ' ' ? xrf_kind::unlink : xrf_kind::link;
        out.their_module = static_cast<char>(b[XRF_FROM_MOD]);
        out.our_module = static_cast<char>(b[XRF_TO_MOD]);
        break;
    case XRF_REPLY_LEN:
        if (std::memcmp(b + XRF_REPLY_WORD, "ACK", 3) == 0)
            out.kind = xrf_kind::ack;
        else if (std::memcmp(b + XRF_REPLY_WORD, "NAK", 3) == 0)
            out.kind = xrf_kind::nak;
        else
            return false;
        // The reply is our request echoed: its first module is ours.
        out.our_module = static_cast<char>(b[XRF_FROM_MOD]);
        out.their_module = static_cast<char>(b[XRF_TO_MOD]);
        break;
    default: return false;
    }
    // The callsign is the text in bytes 0-7, never more, whatever follows it.
    std::memcpy(out.call, b, strnlen(reinterpret_cast<const char *>(b), 8));
    return true;
}
