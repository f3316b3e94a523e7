// SPDX-License-Identifier: GPL-2.0-or-later
// xrf_decode on its own: any bytes of any length.
#include "fuzz_decode.h"
#include "links/xrf_decode.h"

// Decodes one datagram with xrf_decode and, when it is taken, checks the callsign text and then
// that the length is the one its kind must have.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const exact_datagram d(data, size);
    xrf_control c;
    if (!xrf_decode(d.bytes.get(), d.length, c)) return 0;
    check_text(c.call, sizeof c.call);
    switch (c.kind) {
    case xrf_kind::keepalive:
        if (d.length != XRF_KEEPALIVE_LEN) fuzz_fail("keepalive length");
        break;
    case xrf_kind::link:
    case xrf_kind::unlink:
        if (d.length != XRF_REQUEST_LEN) fuzz_fail("request length");
        // Both kinds have the same length, so the module tells them apart: a blank must give
        // unlink, any other character link.
        if ((c.kind == xrf_kind::unlink) != (c.our_module == ' ')) fuzz_fail("an unlink is a request for no module");
        break;
    case xrf_kind::ack:
    case xrf_kind::nak:
        if (d.length != XRF_REPLY_LEN) fuzz_fail("reply length");
        break;
    }
    return 0;
}
