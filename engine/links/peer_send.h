// SPDX-License-Identifier: GPL-2.0-or-later
// Sending stream frames to peers in their own protocol: as they are over XRF, REF-framed
// over REF, as 100-byte frames carrying the header over DCS. Every fan-out of a frame goes
// through send_frame, which queues; the queue leaves with one sendmmsg per socket when the
// frame_out ends.
#pragma once

#include "core/frames.h"
#include "core/net.h"
#include "core/peer.h"
#include "core/proto.h"
#include "links/dongles.h"
#include "links/state.h"

// One DSVT frame (56 or 27 bytes) on its way to one or more peers; its REF-framed
// copy is built once, when the first REF peer needs it. The frame must stay unchanged
// while this lives: its sends leave when it ends.
struct frame_out {
    frame_out(const unsigned char *d, int n) : dsvt(d), len(n) {}
    ~frame_out() { flush_sends(); }
    frame_out(const frame_out &) = delete;
    frame_out &operator=(const frame_out &) = delete;
    const unsigned char *dsvt;
    int len;
    unsigned char framed[REF_HEADER_LEN];
    int framed_len = 0;
};

// Queues the frame `copies` times for one peer, from our address `from` (nobody: the
// kernel's choice), in the frame form of the peer's protocol; nothing for a protocol whose
// frames go only through its links (DCS: send_to_link).
void send_frame(frame_out &f, link_proto to, const peer_addr &addr, const peer_addr &from, int copies = 1);
// To a link's peer, from the address the link speaks from.
inline void send_frame(frame_out &f, const link_record &r, int copies = 1) {
    send_frame(f, r.proto, r.remote_addr, r.local_addr, copies);
}
// To a dongle user in its protocol, from the address it reaches us at.
inline void send_frame(frame_out &f, const dongle_user &in, int copies = 1) {
    send_frame(f, proto_of(in), in.addr, in.local_addr, copies);
}
// Queues the frame for the link its stream feeds, in the link's protocol: as send_frame over
// XRF and REF; over DCS a header is kept for the voice frames that follow, each sent once.
void send_to_link(frame_out &f, link_record &r, int copies = 1);
