// SPDX-License-Identifier: GPL-2.0-or-later
#include "core/net.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "core/log_limit.h"
#include "core/state.h"

void SendBatchDeleter::operator()(send_batch *b) const { delete b; }

namespace {

// Asks the kernel to tell, with each datagram, the address of ours it was sent to.
int ask_destination(int s, sa_family_t family) {
    const int one = 1;
    return family == AF_INET6 ? setsockopt(s, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one)
                              : setsockopt(s, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
}

// The address of ours a received datagram was sent to, from its control messages; nobody
// when they do not say, or for a multicast address, which no answer can come from.
peer_addr destination_of(msghdr &m) {
    for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo pi;
            std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
            // The address an answer leaves from: the one dialled, for a broadcast the interface's.
            return peer_ipv4(pi.ipi_spec_dst, 0);
        }
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
            in6_pktinfo pi;
            std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
            if (IN6_IS_ADDR_MULTICAST(&pi.ipi6_addr)) return peer_addr{};
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = pi.ipi6_addr;
            a.sin6_scope_id = static_cast<uint32_t>(pi.ipi6_ifindex);
            peer_addr local;
            (void)peer_from_sockaddr(reinterpret_cast<const sockaddr *>(&a), sizeof a, local);
            return local;
        }
    }
    return peer_addr{};
}

// Names `from` as the source in m's control (in c) when it is an address of to's family;
// otherwise m carries none and the kernel chooses.
void set_source(msghdr &m, source_control &c, const peer_addr &from, const peer_addr &to) {
    if (!from.valid() || from.family != to.family) return;
    cmsghdr *h = &c.align;
    if (from.family == AF_INET) {
        in_pktinfo pi{};
        std::memcpy(&pi.ipi_spec_dst, from.addr, 4);
        h->cmsg_level = IPPROTO_IP;
        h->cmsg_type = IP_PKTINFO;
        h->cmsg_len = CMSG_LEN(sizeof pi);
        std::memcpy(CMSG_DATA(h), &pi, sizeof pi);
        m.msg_controllen = CMSG_SPACE(sizeof pi);
    } else {
        in6_pktinfo pi{};
        std::memcpy(&pi.ipi6_addr, from.addr, 16);
        pi.ipi6_ifindex = from.scope;
        h->cmsg_level = IPPROTO_IPV6;
        h->cmsg_type = IPV6_PKTINFO;
        h->cmsg_len = CMSG_LEN(sizeof pi);
        std::memcpy(CMSG_DATA(h), &pi, sizeof pi);
        m.msg_controllen = CMSG_SPACE(sizeof pi);
    }
    m.msg_control = c.bytes;
}

bool unspecified(const peer_addr &p) {
    static const unsigned char zero[sizeof p.addr] = {};
    return std::memcmp(p.addr, zero, sizeof zero) == 0;
}

// The address the kernel picks for a datagram to `to` from a socket bound to every address:
// a socket connected there says, without sending anything.
peer_addr routed_source(const peer_addr &to) {
    const int probe = socket(to.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return peer_addr{};
    socket_address a;
    const socklen_t al = peer_sockaddr(to, a);
    socket_address mine;
    socklen_t ml = sizeof mine;
    peer_addr local;
    if (connect(probe, &a.sa, al) != 0 || getsockname(probe, &mine.sa, &ml) != 0 ||
        !peer_from_sockaddr(&mine.sa, ml, local))
        local = peer_addr{};
    close(probe);
    return host_of(local);
}

// A datagram the kernel would not send: nothing on these links retries, so the log is the
// only place a link that times out for this reason says why. Once a minute per peer.
void send_refused(const peer_addr &p, int err) {
    char host[PEER_TEXT_MAX];
    peer_host_text(p, host);  // no allocation: a refused peer of a fan-out comes up every frame
    const bool v6 = p.family == AF_INET6;
    log_line_limited(p, "Send to %s%s%s:%d refused: %s\n", v6 ? "[" : "", host, v6 ? "]" : "", p.port,
                     std::strerror(err));
}

}  // namespace

int open_udp_socket(const peer_addr &at, bool *bind_failed) {
    *bind_failed = true;
    if (!at.valid()) {
        errno = EINVAL;
        return -1;
    }
    const int s = socket(at.family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        *bind_failed = false;
        return -1;
    }
    const int one = 1;
    socket_address a;
    const socklen_t len = peer_sockaddr(at, a);
    if ((at.family == AF_INET6 && setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) ||
        ask_destination(s, at.family) != 0 || bind(s, &a.sa, len) != 0) {
        const int err = errno;
        close(s);
        errno = err;
        return -1;
    }
    return s;
}

void close_socket(int &s) {
    if (s >= 0) close(s);
    s = -1;
}

void receive_failed(const char *what, int err) {
    switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
        return;
    default:
        break;
    }
    Engine &e = E();
    if (err == e.reported_recv_errno) return;
    e.reported_recv_errno = err;
    log_line("recvfrom on %s failed: %s\n", what, std::strerror(err));
}

bool receive_datagram(int sock, unsigned char *buf, size_t cap, const char *what, datagram &d) {
    socket_address from;
    source_control control;
    iovec iov{buf, cap};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control.bytes;
    m.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(sock, &m, 0);
    if (got < 0) receive_failed(what, errno);
    if (got <= 0) return false;
    d.bytes = buf;
    d.length = static_cast<int>(got);
    d.socket = sock;
    d.local = destination_of(m);
    return peer_from_sockaddr(&from.sa, m.msg_namelen, d.from);
}

int link_socket(link_proto p, const peer_addr &to) {
    const int i = static_cast<int>(p);
    if (i < 0 || i >= LINK_PROTOCOLS) return -1;
    return E().link_socks[i][to.family == AF_INET6 ? 1 : 0];
}

peer_addr source_address(int sock, const peer_addr &to) {
    socket_address a;
    socklen_t al = sizeof a;
    peer_addr bound;
    if (sock < 0 || !to.valid() || getsockname(sock, &a.sa, &al) != 0 || !peer_from_sockaddr(&a.sa, al, bound) ||
        bound.family != to.family)
        return peer_addr{};
    return unspecified(bound) ? routed_source(to) : host_of(bound);
}

void send_to(int sock, const void *data, size_t len, const peer_addr &to, const peer_addr &from) {
    socket_address a;
    source_control c;
    iovec iov{const_cast<void *>(data), len};
    msghdr m{};
    m.msg_name = &a;
    m.msg_namelen = peer_sockaddr(to, a);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    set_source(m, c, from, to);
    if (sendmsg(sock, &m, 0) < 0) send_refused(to, errno);
}

void reply_to(const datagram &d, const void *data, size_t len) { send_to(d.socket, data, len, d.from, d.local); }

void send_to_gateway(const void *data, size_t len) {
    const Engine &e = E();
    // One fixed address: the kernel's choice of a source for it does not change.
    send_to(e.rptr_sock, data, len, e.local_gateway, peer_addr{});
}

namespace {

void flush_queue(send_batch::queue &q) {
    // sendmmsg stops at a datagram the kernel refuses: the next call fails on it and says
    // why; that one is dropped and the rest still go.
    int i = 0;
    while (i < q.n) {
        const int sent = sendmmsg(q.sock, q.msgs + i, static_cast<unsigned>(q.n - i), 0);
        if (sent > 0) {
            i += sent;
            continue;
        }
        const int err = sent < 0 ? errno : EIO;
        if (err == EINTR) continue;
        peer_addr to;
        if (peer_from_sockaddr(&q.to[i].sa, q.msgs[i].msg_hdr.msg_namelen, to)) send_refused(to, err);
        ++i;
    }
    q.n = 0;
}

}  // namespace

void queue_send(int sock, const unsigned char *data, int len, const peer_addr &to, const peer_addr &from) {
    send_batch &b = *E().batch;
    // The queue this socket already has, else an empty one, else the first after a flush.
    send_batch::queue *q = nullptr;
    for (send_batch::queue &c : b.q)
        if (c.n > 0 && c.sock == sock) q = &c;
    for (int i = 0; !q && i < send_batch::SOCKETS; ++i)
        if (b.q[i].n == 0) q = &b.q[i];
    if (!q) {
        q = &b.q[0];
        flush_queue(*q);
    }
    if (q->n == send_batch::CAPACITY) flush_queue(*q);
    q->sock = sock;
    const int k = q->n++;
    const socklen_t al = peer_sockaddr(to, q->to[k]);
    q->iov[k].iov_base = const_cast<unsigned char *>(data);
    q->iov[k].iov_len = static_cast<size_t>(len);
    std::memset(&q->msgs[k], 0, sizeof q->msgs[k]);
    q->msgs[k].msg_hdr.msg_name = &q->to[k];
    q->msgs[k].msg_hdr.msg_namelen = al;
    q->msgs[k].msg_hdr.msg_iov = &q->iov[k];
    q->msgs[k].msg_hdr.msg_iovlen = 1;
    set_source(q->msgs[k].msg_hdr, q->from[k], from, to);
}

void flush_sends() {
    for (send_batch::queue &q : E().batch->q)
        if (q.n > 0) flush_queue(q);
}

int grow_receive_buffer(int fd, int bytes) {
    // Beyond net.core.rmem_max only with CAP_NET_ADMIN; without it the plain request is capped.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    int granted = 0;
    socklen_t len = sizeof granted;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0) return 0;
    // The kernel reports twice what it grants for data, the rest being its own bookkeeping.
    return granted / 2;
}
