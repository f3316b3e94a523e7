// Sending stream frames to peers in their own protocol: as they are over XRF,
// REF-framed over REF. Every fan-out of a frame goes through send_frame, which
// queues; the queue leaves with one sendmmsg per socket when the frame_out ends.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "core/frames.h"
#include "core/state.h"

enum class link_proto { xrf, ref, none };

// The protocol a link record speaks, told by its port.
link_proto proto_of(const link_record &r);

// Datagrams of one fan-out waiting to leave, one queue per socket, each peer's in the
// order they were asked for. The entries point into the frame_out they came from.
struct send_batch {
    static constexpr int CAPACITY = 128;
    struct queue {
        int sock = -1;
        int n = 0;
        mmsghdr msgs[CAPACITY];
        iovec iov[CAPACITY];
        sockaddr_in to[CAPACITY];
    };
    queue q[2];  // XRF socket, REF socket
};

// Sends everything queued: one sendmmsg per socket. A datagram the kernel refuses is
// dropped and the rest still go, as separate sends would.
void flush_sends();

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

// Queues the frame `copies` times for one peer: over xrf_g2_sock as it is, over
// ref_g2_sock REF-framed; nothing for a peer of neither protocol.
void send_frame(frame_out &f, link_proto to, const sockaddr_in &addr, int copies = 1);

// The protocol of a dongle user.
inline link_proto proto_of(const inbound &in) { return in.client == 'x' ? link_proto::xrf : link_proto::ref; }
