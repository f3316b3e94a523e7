// SPDX-License-Identifier: GPL-2.0-or-later
// The XRF protocol: link control, dongle users and stream relay on its own sockets.
#pragma once

#include "core/datagram.h"
#include "core/peer.h"
#include "links/state.h"

struct frame_out;

// Handles one datagram of the XRF port.
void xrf_receive(const datagram &d);
// The XRF link request for a filled record, five times; host is the listed host for the log.
void xrf_link_request(link_record &r, const char *host);
// The XRF unlink request, five times: OWNER, the record's local module, a space, NUL.
void xrf_send_unlink(link_record &r);

// The XRF keepalive: OWNER and NUL, once, from our address `from`.
void xrf_keepalive_to(const peer_addr &to, const peer_addr &from);
// The keepalive of an XRF link, from the tick: once per linked system, by the first module
// linked to it.
void xrf_send_keepalive(const link_record &r);
// A stream frame to an XRF peer: the DSVT frame as it is, `copies` times.
void xrf_queue_frame(frame_out &f, const peer_addr &to, const peer_addr &from, int copies);
void xrf_queue_to_link(frame_out &f, link_record &r, int copies);
