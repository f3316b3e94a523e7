#include "links/dcs_decode.h"

#include <cstring>

namespace {

void call7(const unsigned char *field, char (&out)[8]) {
    std::memcpy(out, field, strnlen(reinterpret_cast<const char *>(field), 7));
}

bool reply(const unsigned char *b, dcs_control &out) {
    if (std::memcmp(b + DCS_REPLY_WORD, "ACK\0", 4) == 0)
        out.kind = dcs_kind::ack;
    else if (std::memcmp(b + DCS_REPLY_WORD, "NAK\0", 4) == 0)
        out.kind = dcs_kind::nak;
    else
        return false;
    call7(b, out.site);
    out.site_module = static_cast<char>(b[DCS_SITE_MOD]);
    out.reflector_module = static_cast<char>(b[DCS_REMOTE_MOD]);
    return true;
}

}  // namespace

bool dcs_decode(const unsigned char *b, int length, dcs_control &out) {
    out = dcs_control{};
    switch (length) {
    case DCS_REPLY_LEN: return reply(b, out);
    case DCS_NAME_KEEPALIVE_LEN:
        if (b[8] != 0) return false;
        out.kind = dcs_kind::name_keepalive;
        call7(b, out.reflector);
        return true;
    case DCS_MODULE_KEEPALIVE_LEN:
        out.kind = dcs_kind::module_keepalive;
        call7(b, out.reflector);
        out.reflector_module = static_cast<char>(b[DCS_KEEPALIVE_MOD]);
        call7(b + DCS_KEEPALIVE_SITE, out.site);
        out.site_module = static_cast<char>(b[DCS_KEEPALIVE_SITE_MOD]);
        return true;
    case DCS_DROPPED_LEN:
        out.kind = dcs_kind::dropped;
        call7(b, out.site);
        out.site_module = static_cast<char>(b[DCS_SITE_MOD]);
        call7(b + DCS_DROPPED_NAME, out.reflector);
        return true;
    case DCS_CONNECT_LEN:
        out.kind = dcs_kind::connect;
        call7(b, out.site);
        out.site_module = static_cast<char>(b[DCS_SITE_MOD]);
        out.reflector_module = static_cast<char>(b[DCS_REMOTE_MOD]);
        call7(b + DCS_NAME, out.reflector);
        return true;
    default: return false;
    }
}
