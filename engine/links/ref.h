// SPDX-License-Identifier: GPL-2.0-or-later
// The REF protocol on its own sockets: link control, DONGLE-p users, status queries and streams.
#pragma once

#include "core/datagram.h"
#include "links/state.h"

struct frame_out;

// Handles one datagram of the REF port.
void ref_receive(const datagram &d);

// The REF connect request for a filled record, unless another module's record already
// holds a connection to the same system (once that one is logged in, this record is
// linked at once); host is the listed host for the log. Unanswered, it is sent again every
// REF_RETRY_MS until the link times out.
void ref_link_request(link_record &r, const char *host);
// From every pass of the loop: connect requests and logins still unanswered are sent again.
void ref_timers();
// The 5-byte REF disconnect request 05 00 18 00 00, sent once, from our address `from`.
void ref_send_disconnect(const peer_addr &to, const peer_addr &from);
// The REF keepalive 03 60 00 (REF_ACK), sent once, from our address `from`.
void ref_send_ack(const peer_addr &to, const peer_addr &from);

// Our unlink of a REF link: the disconnect, unless another module's link still shares the
// connection (the REF protocol links a system once).
void ref_send_unlink(link_record &r);
// A stream frame to a REF peer: REF-framed (built once per frame), `copies` times.
void ref_queue_frame(frame_out &f, const peer_addr &to, const peer_addr &from, int copies);
void ref_queue_to_link(frame_out &f, link_record &r, int copies);

constexpr int REF_RETRY_MS = 2000;
