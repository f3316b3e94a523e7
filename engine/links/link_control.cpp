#include "links/link_control.h"

#include <cstring>

#include "core/announce_request.h"
#include "core/log.h"
#include "core/net.h"
#include "links/dcs.h"
#include "links/ref.h"
#include "links/xrf.h"

namespace {
// Lowers a countdown by one; true when it is (or becomes) negative.
bool expired(int16_t &countdown) {
    if (countdown < 0) return true;
    --countdown;
    return countdown < 0;
}
}  // namespace

void send_unlink(link_record &r) {
    switch (r.proto) {
    case link_proto::xrf: xrf_send_unlink(r); break;
    case link_proto::ref: ref_send_disconnect(r.remote_addr); break;
    case link_proto::dcs: dcs_send_unlink(r); break;
    default: break;
    }
}

void unlink_module(int idx) {
    Engine &e = E();
    link_record &r = e.to_remote_g2[idx];
    if (!link_in_use(r)) return;
    traceit("Unlinked from [%s] mod %c\n", r.remote_call, r.remote_module);
    send_unlink(r);
    if (r.proto == link_proto::ref) {
        // Modules linked to the same REF system share its one connection, which is gone now.
        // A link of another protocol to the same address is a connection of its own and stays.
        for (int j = 0; j < 3; ++j) {
            link_record &o = e.to_remote_g2[j];
            if (j != idx && link_matches(o, link_proto::ref, r.remote_addr)) clear_link(o);
        }
    }
    clear_link(r);
    status_changed();
}

void links_tick() {
    Engine &e = E();
    unsigned char keepalive[9];
    std::memcpy(keepalive, e.OWNER, 8);
    keepalive[8] = 0;

    bool removed = false;
    for (auto it = e.inbound_list.begin(); it != e.inbound_list.end();) {
        inbound &in = *it->second;
        if (in.client == 'x')
            send_to(e.xrf_g2_sock, keepalive, sizeof keepalive, in.addr);
        else
            ref_send_ack(in.addr);
        if (expired(in.countdown)) {
            traceit("call=%s timeout, removing %s, users=%d\n", in.call, it->first.c_str(),
                    static_cast<int>(e.inbound_list.size()) - 1);
            it = e.inbound_list.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    if (removed) status_changed();

    for (int i = 0; i < 3; ++i) {
        const link_record &r = e.to_remote_g2[i];
        if (!link_in_use(r) || r.proto != link_proto::xrf) continue;
        bool first = true;
        for (int j = 0; j < i; ++j)
            if (std::strcmp(e.to_remote_g2[j].remote_call, r.remote_call) == 0) first = false;
        if (first) send_to(e.xrf_g2_sock, keepalive, sizeof keepalive, r.remote_addr);
    }
    // Each module's DCS link is a link of its own at the reflector, kept by its own keepalive.
    for (const link_record &r : e.to_remote_g2)
        if (link_in_use(r) && r.proto == link_proto::dcs && r.connected) dcs_send_keepalive(r);

    for (link_record &r : e.to_remote_g2) {
        if (!link_in_use(r) || !expired(r.countdown)) continue;
        traceit("Unlinked from [%s] mod %c\n", r.remote_call, r.remote_module);
        announce("%c_unlinked.dat_UNLINKED_TIMEOUT", r.local_module);
        clear_link(r);
        status_changed();
    }
}

void links_shutdown() {
    Engine &e = E();
    for (link_record &r : e.to_remote_g2) {
        if (link_in_use(r)) send_unlink(r);
        clear_link(r);
    }
    for (const auto &kv : e.inbound_list)
        if (kv.second->client == 'p') ref_send_disconnect(kv.second->addr);
    e.inbound_list.clear();
}
