// SPDX-License-Identifier: GPL-2.0-or-later
// The DCS protocol on its own sockets: links we make to DCS reflectors, their keepalives,
// and their streams, whose 100-byte frames each carry the stream's header.
#pragma once

#include "core/datagram.h"
#include "links/state.h"

struct frame_out;

// Handles one datagram of the DCS port.
void dcs_receive(const datagram &d);
// The 519-byte connect for a filled record; host is the listed host for the log.
void dcs_link_request(link_record &r, const char *host);
// Our 17-byte keepalive for a link, from the tick, once the reflector has confirmed it. Each
// module's DCS link is a link of its own at the reflector, kept by its own keepalive.
void dcs_send_keepalive(const link_record &r);
// The 19-byte unlink. A stream we are sending the peer gets its last frame first (a
// reflector keeps a transmitting site however it answers), and a stream the peer is
// sending us ends at the local gateway.
void dcs_send_unlink(link_record &r);
// Queues a DSVT frame (56 or 27 bytes) of the stream that feeds DCS link r. A header only
// gives the link the fields its frames carry from then on; a voice frame leaves as one
// 100-byte frame. Copies are not needed: each frame carries the header.
void dcs_queue_frame(const unsigned char *dsvt, int len, link_record &r);
// The same for the protocol table's frame form.
void dcs_queue_to_link(frame_out &f, link_record &r, int copies);
// The peer's stream stopped without its last frame (or the link ends): ours takes its
// place, so the repeater un-keys and whoever else got the stream hears it end.
void dcs_end_inbound(link_record &r);
// From every pass of the loop: a peer's stream that stopped without its last frame ends
// DCS_STREAM_SILENCE_MS after its newest frame; the loop is asked to wake for it.
void dcs_timers();

constexpr int DCS_STREAM_SILENCE_MS = 1600;
