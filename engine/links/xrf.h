// SPDX-License-Identifier: GPL-2.0-or-later
// The XRF protocol: link control, dongle users and stream relay on xrf_g2_sock.
#pragma once

#include "core/datagram.h"
#include "links/state.h"

// Handles one datagram of the XRF port.
void xrf_receive(const datagram &d);
// The XRF link request for a filled record, five times; host is the listed host for the
// log. Unanswered, it goes once more every LINK_REQUEST_AGAIN_MS until the link times out.
void xrf_link_request(link_record &r, const char *host);
// From every pass of the loop: link requests still unanswered are sent again.
void xrf_timers();
// The XRF unlink request, five times: OWNER, the record's local module, a space, NUL.
void xrf_send_unlink(const link_record &r);
