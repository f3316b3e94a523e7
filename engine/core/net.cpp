#include "core/net.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "core/state.h"

void SendBatchDeleter::operator()(send_batch *b) const { delete b; }

int open_udp_socket(const char *ip, int port, bool *bind_failed) {
    *bind_failed = true;
    peer_addr at;
    if (!peer_parse(ip, port, at)) {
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
        bind(s, &a.sa, len) != 0) {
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
    socklen_t fl = sizeof from;
    const ssize_t got = recvfrom(sock, buf, cap, 0, &from.sa, &fl);
    if (got < 0) receive_failed(what, errno);
    if (got <= 0) return false;
    d.bytes = buf;
    d.length = static_cast<int>(got);
    d.socket = sock;
    return peer_from_sockaddr(&from.sa, fl, d.from);
}

int link_socket(link_proto p, const peer_addr &to) {
    const Engine &e = E();
    const bool v6 = to.family == AF_INET6;
    switch (p) {
    case link_proto::xrf: return v6 ? e.xrf_g2_sock6 : e.xrf_g2_sock;
    case link_proto::ref: return v6 ? e.ref_g2_sock6 : e.ref_g2_sock;
    case link_proto::dcs: return v6 ? e.dcs_g2_sock6 : e.dcs_g2_sock;
    default: return -1;
    }
}

void send_to(int sock, const void *data, size_t len, const peer_addr &to) {
    socket_address a;
    const socklen_t al = peer_sockaddr(to, a);
    (void)sendto(sock, data, len, 0, &a.sa, al);
}

void send_to_gateway(const void *data, size_t len) {
    const Engine &e = E();
    send_to(e.rptr_sock, data, len, e.local_gateway);
}

namespace {

void flush_queue(send_batch::queue &q) {
    // sendmmsg stops at a datagram the kernel refuses; that one is dropped and the rest still go.
    int i = 0;
    while (i < q.n) {
        const int sent = sendmmsg(q.sock, q.msgs + i, static_cast<unsigned>(q.n - i), 0);
        if (sent > 0) i += sent;
        if (i < q.n) ++i;  // stopped at a refused one
    }
    q.n = 0;
}

}  // namespace

void queue_send(int sock, const unsigned char *data, int len, const peer_addr &to) {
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
