// SPDX-License-Identifier: GPL-2.0-or-later
#include "links/peer_send.h"

#include "links/dcs.h"

void send_frame(frame_out &f, link_proto to, const peer_addr &addr, const peer_addr &from, int copies) {
    switch (to) {
    case link_proto::xrf: {
        const int sock = link_socket(to, addr);
        for (int i = 0; i < copies; ++i) queue_send(sock, f.dsvt, f.len, addr, from);
        return;
    }
    case link_proto::ref: {
        if (f.framed_len == 0) f.framed_len = ref_frame(f.dsvt, f.len, f.framed);
        if (f.framed_len == 0) return;
        const int sock = link_socket(to, addr);
        for (int i = 0; i < copies; ++i) queue_send(sock, f.framed, f.framed_len, addr, from);
        return;
    }
    default: return;
    }
}

void send_to_link(frame_out &f, link_record &r, int copies) {
    if (r.proto == link_proto::dcs)
        dcs_queue_frame(f.dsvt, f.len, r);
    else
        send_frame(f, r, copies);
}
