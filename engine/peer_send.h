// Sending stream frames to peers in their own protocol: as they are over XRF,
// REF-framed over REF. Every fan-out of a frame goes through send_frame.
#pragma once

#include <netinet/in.h>

#include "frames.h"
#include "state.h"

enum class link_proto { xrf, ref, none };

// The protocol a link record speaks, told by its port.
link_proto proto_of(const link_record &r);

// One DSVT frame (56 or 27 bytes) on its way to one or more peers; its REF-framed
// copy is built once, when the first REF peer needs it.
struct frame_out {
    frame_out(const unsigned char *d, int n) : dsvt(d), len(n) {}
    const unsigned char *dsvt;
    int len;
    unsigned char framed[REF_HEADER_LEN];
    int framed_len = 0;
};

// Sends the frame `copies` times to one peer: over xrf_g2_sock as it is, over
// ref_g2_sock REF-framed; nothing for a peer of neither protocol.
void send_frame(frame_out &f, link_proto to, const sockaddr_in &addr, int copies = 1);

// The protocol of a dongle user.
inline link_proto proto_of(const inbound &in) { return in.client == 'x' ? link_proto::xrf : link_proto::ref; }
