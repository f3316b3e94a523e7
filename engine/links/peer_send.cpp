#include "links/peer_send.h"

#include "links/dcs.h"

void send_frame(frame_out &f, link_proto to, const sockaddr_in &addr, int copies) {
    Engine &e = E();
    switch (to) {
    case link_proto::xrf:
        for (int i = 0; i < copies; ++i) queue_send(e.xrf_g2_sock, f.dsvt, f.len, addr);
        return;
    case link_proto::ref:
        if (f.framed_len == 0) f.framed_len = ref_frame(f.dsvt, f.len, f.framed);
        if (f.framed_len == 0) return;
        for (int i = 0; i < copies; ++i) queue_send(e.ref_g2_sock, f.framed, f.framed_len, addr);
        return;
    case link_proto::dcs: dcs_queue_frame(f.dsvt, f.len, addr); return;
    default: return;
    }
}
