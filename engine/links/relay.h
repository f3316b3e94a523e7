// SPDX-License-Identifier: GPL-2.0-or-later
// The stream relay every link protocol shares: acceptance by sender, the header
// rewrite, the last-heard record, relays to the local gateway and the dongle
// users, and the cross-link relay to another module's link.
#pragma once

#include "core/peer.h"
#include "links/peer_send.h"
#include "links/state.h"

// A stream frame that arrived over `from` (xrf, ref or dcs) from sender: dsvt is its DSVT
// frame, 56 or 27 bytes (the relay rewrites a copy of its own); received_len is the
// datagram's length as the log shows it.
void relay_stream_frame(link_proto from, const peer_addr &sender, const unsigned char *dsvt, int dsvt_len,
                        int received_len);
// The loop's poller: a stream from a peer whose frames stopped for STREAM_STOP_MS is ended
// towards the air, the links and the dongle users with an end frame of ours.
void relay_streams_run();
