// SPDX-License-Identifier: GPL-2.0-or-later
// What XRF sends on its own schedule and for the relay: keepalives and stream frames.
#include <cstring>

#include "core/config.h"
#include "core/net.h"
#include "links/peer_send.h"
#include "links/xrf.h"

void xrf_keepalive_to(const peer_addr &to, const peer_addr &from) {
    unsigned char keepalive[9];
    std::memcpy(keepalive, cfg().OWNER, 8);
    keepalive[8] = 0;
    send_to(link_socket(link_proto::xrf, to), keepalive, sizeof keepalive, to, from);
}

void xrf_send_keepalive(const link_record &r) {
    // The system hears one keepalive from us whatever number of our modules it links.
    for (const link_record &o : all_links()) {
        if (&o == &r) break;
        if (std::strcmp(o.remote_call, r.remote_call) == 0) return;
    }
    xrf_keepalive_to(r.remote_addr, r.local_addr);
}

void xrf_queue_frame(frame_out &f, const peer_addr &to, const peer_addr &from, int copies) {
    const int sock = link_socket(link_proto::xrf, to);
    for (int i = 0; i < copies; ++i) queue_send(sock, f.dsvt, f.len, to, from);
}

void xrf_queue_to_link(frame_out &f, link_record &r, int copies) {
    xrf_queue_frame(f, r.remote_addr, r.local_addr, copies);
}
