// SPDX-License-Identifier: GPL-2.0-or-later
// ref_decode on its own: any bytes of any length.
#include "fuzz_decode.h"
#include "links/ref_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const exact_datagram d(data, size);
    ref_control c;
    if (!ref_decode(d.bytes.get(), d.length, c)) return 0;
    int want = 0;
    switch (c.kind) {
    case ref_kind::keepalive: want = REF_KEEPALIVE_LEN; break;
    case ref_kind::status:
        want = REF_STATUS_LEN;
        switch (c.item) {
        case ref_status_item::version:
        case ref_status_item::linked:
        case ref_status_item::users:
        case ref_status_item::last_heard:
        case ref_status_item::date: break;
        default: fuzz_fail("status item not one of the list");
        }
        break;
    case ref_kind::connect:
    case ref_kind::disconnect: want = REF_CONTROL_LEN; break;
    case ref_kind::login_reply: want = REF_REPLY_LEN; break;
    case ref_kind::notice: want = REF_NOTICE_LEN; break;
    case ref_kind::login: want = REF_LOGIN_LEN; break;
    }
    if (d.length != want) fuzz_fail("length of its kind");
    // A login's callsign is kept as sent, a zero byte inside it too: it ends within its
    // field, but need not be zero filled.
    check_text(c.call, sizeof c.call, c.kind != ref_kind::login);
    check_text(c.rptr, sizeof c.rptr);
    check_text(c.dv, sizeof c.dv);
    return 0;
}
