// SPDX-License-Identifier: GPL-2.0-or-later
// What REF sends for the link record's owner and the relay: the unlink and stream frames.
#include "core/frames.h"
#include "core/net.h"
#include "links/link_record.h"
#include "links/peer_send.h"
#include "links/ref.h"

namespace {

// Another record on the same REF connection: the modules linked to a system share it.
bool ref_connection_shared(const link_record &r) {
    for (const link_record &o : all_links())
        if (&o != &r && link_matches(o, link_proto::ref, r.remote_addr)) return true;
    return false;
}

}  // namespace

void ref_send_unlink(link_record &r) {
    if (!ref_connection_shared(r)) ref_send_disconnect(r.remote_addr, r.local_addr);
}

void ref_queue_frame(frame_out &f, const peer_addr &to, const peer_addr &from, int copies) {
    if (f.framed_len == 0) f.framed_len = ref_frame(f.dsvt, f.len, f.framed);
    if (f.framed_len == 0) return;
    const int sock = link_socket(link_proto::ref, to);
    for (int i = 0; i < copies; ++i) queue_send(sock, f.framed, f.framed_len, to, from);
}

void ref_queue_to_link(frame_out &f, link_record &r, int copies) {
    ref_queue_frame(f, r.remote_addr, r.local_addr, copies);
}
