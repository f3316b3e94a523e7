#include "links/peer_send.h"

#include <cstring>

link_proto proto_of(const link_record &r) {
    if (link_is_xrf(r)) return link_proto::xrf;
    if (link_is_ref(r)) return link_proto::ref;
    return link_proto::none;
}

namespace {

void flush_queue(send_batch::queue &q) {
    // Results are not examined, as with single sends: sendmmsg stops at a datagram the
    // kernel refuses; that one is dropped and the rest still go.
    int i = 0;
    while (i < q.n) {
        const int sent = sendmmsg(q.sock, q.msgs + i, static_cast<unsigned>(q.n - i), 0);
        if (sent > 0) i += sent;
        if (i < q.n) ++i;  // stopped at a refused one
    }
    q.n = 0;
}

void enqueue(int sock, const unsigned char *data, int len, const sockaddr_in &to) {
    send_batch &b = *E().batch;
    send_batch::queue &q = b.q[sock == E().xrf_g2_sock ? 0 : 1];
    if (q.n > 0 && q.sock != sock) flush_queue(q);
    if (q.n == send_batch::CAPACITY) flush_queue(q);
    q.sock = sock;
    const int k = q.n++;
    q.to[k] = to;
    q.iov[k].iov_base = const_cast<unsigned char *>(data);
    q.iov[k].iov_len = static_cast<size_t>(len);
    std::memset(&q.msgs[k], 0, sizeof q.msgs[k]);
    q.msgs[k].msg_hdr.msg_name = &q.to[k];
    q.msgs[k].msg_hdr.msg_namelen = sizeof q.to[k];
    q.msgs[k].msg_hdr.msg_iov = &q.iov[k];
    q.msgs[k].msg_hdr.msg_iovlen = 1;
}

}  // namespace

void flush_sends() {
    send_batch &b = *E().batch;
    for (send_batch::queue &q : b.q)
        if (q.n > 0) flush_queue(q);
}

void send_frame(frame_out &f, link_proto to, const sockaddr_in &addr, int copies) {
    Engine &e = E();
    if (to == link_proto::xrf) {
        for (int i = 0; i < copies; ++i) enqueue(e.xrf_g2_sock, f.dsvt, f.len, addr);
        return;
    }
    if (to != link_proto::ref) return;
    if (f.framed_len == 0) f.framed_len = ref_frame(f.dsvt, f.len, f.framed);
    if (f.framed_len == 0) return;
    for (int i = 0; i < copies; ++i) enqueue(e.ref_g2_sock, f.framed, f.framed_len, addr);
}
