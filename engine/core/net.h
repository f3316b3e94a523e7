// SPDX-License-Identifier: GPL-2.0-or-later
// Datagrams and sockets: the one opener of the engine's UDP sockets, the one read that
// turns what arrives into a datagram, and sending, once or batched.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#include "core/datagram.h"
#include "core/peer.h"
#include "core/proto.h"

// A non-blocking UDP socket bound to at, address and port (an IPv6 one for IPv6 alone, so an IPv4
// socket may hold the same port) that tells, of each datagram, the address it was sent to;
// -1 on failure with errno set, nothing left open, and *bind_failed telling whether the
// socket was made but could not be bound.
int open_udp_socket(const peer_addr &at, bool *bind_failed);
// Closes s when open and sets it to -1.
void close_socket(int &s);

// Reads one datagram of sock into buf (at most cap bytes; a longer one arrives cut to cap,
// a length no handler accepts), with its sender and the address of ours it was sent to.
// False when nothing usable came: nothing waiting, a failed read (logged once per kind,
// what names the socket), an empty datagram, or a sender of another family than IPv4 and
// IPv6.
bool receive_datagram(int sock, unsigned char *buf, size_t cap, const char *what, datagram &d);

// A failed read of socket what: logged once per kind of error, never once per datagram;
// nothing waiting and errors a remote's closed port causes are no news.
void receive_failed(const char *what, int err);

// The socket that speaks proto to the peer: the one of the peer's address family.
int link_socket(link_proto p, const peer_addr &to);

// The address of ours a datagram on sock to `to` leaves from now: the socket's own, or, on
// a socket bound to every address, the one the kernel picks for that peer. Nobody when it
// cannot tell (no route). An outbound link asks once and keeps the answer.
peer_addr source_address(int sock, const peer_addr &to);

// One datagram now, from the address of ours `from` (port unused; nobody: the kernel's
// choice). On a socket bound to every address that is what makes an answer come from the
// address the peer dialled. A send the kernel refuses is logged with its reason, at most
// once a minute per peer; nothing on these links is retried.
void send_to(int sock, const void *data, size_t len, const peer_addr &to, const peer_addr &from);
// The answer to d: to its sender, on its socket, from the address it was sent to.
void reply_to(const datagram &d, const void *data, size_t len);
// One datagram to the local gateway (local_gateway) on rptr_sock.
void send_to_gateway(const void *data, size_t len);

// Room for one control message naming the address a datagram leaves from, of either family.
union source_control {
    cmsghdr align;
    unsigned char bytes[CMSG_SPACE(sizeof(in6_pktinfo))];
};

// Datagrams of one fan-out waiting to leave, one queue per socket, each peer's in the
// order they were asked for. The data must stay unchanged until flush_sends.
struct send_batch {
    static constexpr int CAPACITY = 128;
    static constexpr int SOCKETS = LINK_PROTOCOLS * SOCKET_FAMILIES + 1;  // the engine's, both families
    struct queue {
        int sock = -1;
        int n = 0;
        mmsghdr msgs[CAPACITY];
        iovec iov[CAPACITY];
        socket_address to[CAPACITY];
        source_control from[CAPACITY];
    };
    queue q[SOCKETS];
};
// Queues one datagram for sock, to leave from the address of ours `from` (as send_to).
void queue_send(int sock, const unsigned char *data, int len, const peer_addr &to, const peer_addr &from);
// Sends everything queued: one sendmmsg per socket. A datagram the kernel refuses is
// dropped, logged as send_to logs it, and the rest still go, as separate sends would.
void flush_sends();

// A receive buffer large enough to hold what arrives while the engine gets no CPU.
constexpr int RECEIVE_BUFFER_BYTES = 1 << 20;
// Asks for a receive buffer of `bytes` on fd; returns the bytes the kernel granted for data.
int grow_receive_buffer(int fd, int bytes);
