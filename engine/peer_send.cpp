/*
 * Picks a peer's protocol from its link record and sends a stream frame in that protocol's form.
 */
#include "peer_send.h"

link_proto proto_of(const link_record &r) {
    if (link_is_xrf(r)) return link_proto::xrf;
    if (link_is_ref(r)) return link_proto::ref;
    return link_proto::none;
}

void send_frame(frame_out &f, link_proto to, const sockaddr_in &addr, int copies) {
    Engine &e = E();
    if (to == link_proto::xrf) {
        for (int i = 0; i < copies; ++i) send_to(e.xrf_g2_sock, f.dsvt, f.len, addr);
        return;
    }
    if (to != link_proto::ref) return;
    // The framed copy stays in f for later REF peers; a length of 0 means not built yet.
    if (f.framed_len == 0) f.framed_len = ref_frame(f.dsvt, f.len, f.framed);
    if (f.framed_len == 0) return;
    for (int i = 0; i < copies; ++i) send_to(e.ref_g2_sock, f.framed, f.framed_len, addr);
}
