// SPDX-License-Identifier: GPL-2.0-or-later
#include "links/peer_send.h"

#include "links/protocols.h"

// Hands each frame to the table row of the peer's protocol, which queues it in its own form;
// link_proto::none has no row, so nothing is queued.
void send_frame(frame_out &f, link_proto to, const peer_addr &addr, const peer_addr &from, int copies) {
    const link_protocol *p = protocol_row(to);
    if (p && p->queue_frame) p->queue_frame(f, addr, from, copies);
}

void send_to_link(frame_out &f, link_record &r, int copies) {
    // queue_to_link goes unchecked, unlike queue_frame, which DCS leaves null: rows_sound requires
    // it of every row.
    if (const link_protocol *p = protocol_row(r.proto)) p->queue_to_link(f, r, copies);
}
