// SPDX-License-Identifier: GPL-2.0-or-later
// The protocol table: one row per link protocol, naming everything the entry, the loop and
// the links layer need of it. Whoever handles links of any protocol walks the rows or calls
// its link's row; only a protocol's own files (xrf*, ref*, dcs*) know what a row does.
#pragma once

#include <cstddef>

#include "core/datagram.h"
#include "core/peer.h"
#include "core/proto.h"

struct link_record;
struct frame_out;

struct link_protocol {
    link_proto proto = link_proto::none;  // its name and port key: proto_name, proto_port_key

    // Its sockets, one per family (index 0 IPv4, 1 IPv6), as the entry opens them and the
    // log tells of them: the create failure (with the reason), the bind failure (with the
    // port and the reason), the close.
    struct socket_texts {
        const char *what;  // the socket in a failed read's log line
        const char *create_failed;
        const char *bind_failed;
        const char *closed;
    };
    socket_texts sockets[SOCKET_FAMILIES] = {};

    // One datagram of its port, and the longest it takes: a longer one arrives cut to a
    // length nothing accepts.
    void (*receive)(const datagram &d) = nullptr;
    size_t max_read = 0;

    // The first datagram of a link the gateway list's entry asks for; host for the log.
    void (*link_request)(link_record &r, const char *host) = nullptr;
    // Once a tick for each link of it: what keeps the link alive at the peer (null: the
    // peer keeps it, we answer).
    void (*keepalive)(const link_record &r) = nullptr;
    // Once a tick to each dongle user of it, from the address the user reaches us at
    // (null: it has no dongle users).
    void (*keepalive_user)(const peer_addr &to, const peer_addr &from) = nullptr;
    // The goodbye to a dongle user at shutdown (null: none).
    void (*goodbye_user)(const peer_addr &to, const peer_addr &from) = nullptr;
    // The link is given up by us: the peer is told.
    void (*unlink)(link_record &r) = nullptr;
    // The link ends without an unlink of ours (null: nothing left to do).
    void (*ended)(link_record &r) = nullptr;

    // How a stream frame reaches a peer of it: queued `copies` times to a peer from our
    // address `from` (null: only through a link of its own, send_to_link), and to the peer
    // of a link the stream feeds.
    void (*queue_frame)(frame_out &f, const peer_addr &to, const peer_addr &from, int copies) = nullptr;
    void (*queue_to_link)(frame_out &f, link_record &r, int copies) = nullptr;

    // From every pass of the loop: its own deadlines (null: none).
    void (*timers)() = nullptr;

    // A header of a linked peer names the peer in rpt1 as well as in rpt2, and "/" with the
    // peer's call in ur is its band data, passed on as it is.
    bool header_names_peer_in_rpt1 = false;
    // Streams of it that cross to a link of a row that takes_cq are sent there with CQ.
    bool gives_cq = false;
    bool takes_cq = false;

    // Its timers: how often it keeps a link alive (the tick sends), and how long a peer
    // of it may be silent before the link ends.
    int keepalive_period_ms = 0;
    int silent_seconds = 0;
};

// The rows, in the order of link_proto.
extern const link_protocol LINK_PROTOCOL_TABLE[LINK_PROTOCOLS];

// The row of p; null for none.
inline const link_protocol *protocol_row(link_proto p) {
    const int i = static_cast<int>(p);
    return i >= 0 && i < LINK_PROTOCOLS ? &LINK_PROTOCOL_TABLE[i] : nullptr;
}
