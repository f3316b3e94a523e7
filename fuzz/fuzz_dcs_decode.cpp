// SPDX-License-Identifier: GPL-2.0-or-later
// dcs_decode on its own: any bytes of any length.
#include "fuzz_decode.h"
#include "links/dcs_decode.h"

// Decodes an exact-size copy of the input; a refusal ends the run, while an accepted datagram must
// yield well-formed text fields and have the one length its kind allows.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const exact_datagram d(data, size);
    dcs_control c;
    if (!dcs_decode(d.bytes.get(), d.length, c)) return 0;
    check_text(c.site, sizeof c.site);
    check_text(c.reflector, sizeof c.reflector);
    // Stays 0 for a kind the switch does not name, so a non-empty datagram of such a kind fails
    // the length check.
    int want = 0;
    switch (c.kind) {
    case dcs_kind::ack:
    case dcs_kind::nak: want = DCS_REPLY_LEN; break;
    case dcs_kind::name_keepalive:
        want = DCS_NAME_KEEPALIVE_LEN;
        if (c.site[0] || c.site_module || c.reflector_module) fuzz_fail("a name keepalive names no site or module");
        break;
    case dcs_kind::module_keepalive: want = DCS_MODULE_KEEPALIVE_LEN; break;
    case dcs_kind::dropped: want = DCS_DROPPED_LEN; break;
    case dcs_kind::connect: want = DCS_CONNECT_LEN; break;
    }
    if (d.length != want) fuzz_fail("length of its kind");
    return 0;
}
