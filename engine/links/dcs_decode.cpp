// SPDX-License-Identifier: GPL-2.0-or-later
#include "links/dcs_decode.h"

#include <cstring>

namespace {

// Where a kind holds its fields; -1: it has none there.
struct field_offsets {
    int site, site_module, reflector, reflector_module;
};

// Offsets depend on the kind alone: the site's callsign starts at byte 0 of a reply, but at 9 in
// the module keepalive, where the reflector's name comes first.
field_offsets fields_of(dcs_kind kind) {
    switch (kind) {
    case dcs_kind::ack:
    case dcs_kind::nak: return {0, DCS_SITE_MOD, -1, DCS_REMOTE_MOD};
    case dcs_kind::name_keepalive: return {-1, -1, 0, -1};
    case dcs_kind::module_keepalive: return {DCS_KEEPALIVE_SITE, DCS_KEEPALIVE_SITE_MOD, 0, DCS_KEEPALIVE_MOD};
    case dcs_kind::dropped: return {0, DCS_SITE_MOD, DCS_DROPPED_NAME, -1};
    case dcs_kind::connect: return {0, DCS_SITE_MOD, DCS_NAME, DCS_REMOTE_MOD};
    }
    return {-1, -1, -1, -1};
}

// The kind by the length, and by the bytes where a length is not enough.
bool kind_of(const unsigned char *b, int length, dcs_kind &kind) {
    // The length must match exactly before a byte is read, which keeps the fixed offsets inside
    // the datagram: the reply word takes bytes 10 to 13 of 14.
    switch (length) {
    case DCS_REPLY_LEN:
        if (std::memcmp(b + DCS_REPLY_WORD, "ACK\0", 4) == 0)
            kind = dcs_kind::ack;
        else if (std::memcmp(b + DCS_REPLY_WORD, "NAK\0", 4) == 0)
            kind = dcs_kind::nak;
        else
            return false;
        return true;
    case DCS_NAME_KEEPALIVE_LEN:
        kind = dcs_kind::name_keepalive;
        return b[8] == 0;
    case DCS_MODULE_KEEPALIVE_LEN: kind = dcs_kind::module_keepalive; return true;
    case DCS_DROPPED_LEN: kind = dcs_kind::dropped; return true;
    case DCS_CONNECT_LEN: kind = dcs_kind::connect; return true;
    default: return false;
    }
}

// Adds no terminator: out must come zeroed, so that out[7] ends the text. The limit of seven
// matters in the module keepalive, where the site's callsign takes bytes 9 to 15 and byte 16 is
// already its module.
void call7(const unsigned char *field, char (&out)[8]) {
    std::memcpy(out, field, strnlen(reinterpret_cast<const char *>(field), 7));
}

}  // namespace

bool dcs_decode(const unsigned char *b, int length, dcs_control &out) {
    // Clears what an earlier decode left: call7 relies on it, and fields the kind lacks stay zero.
    // On false, kind may still have been set.
    out = dcs_control{};
    if (!kind_of(b, length, out.kind)) return false;
    const field_offsets f = fields_of(out.kind);
    if (f.site >= 0) call7(b + f.site, out.site);
    if (f.site_module >= 0) out.site_module = static_cast<char>(b[f.site_module]);
    if (f.reflector >= 0) call7(b + f.reflector, out.reflector);
    if (f.reflector_module >= 0) out.reflector_module = static_cast<char>(b[f.reflector_module]);
    return true;
}
