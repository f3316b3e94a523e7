#include "links/link_control.h"

#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "core/net.h"
#include "core/state.h"
#include "links/dcs.h"
#include "links/dongles.h"
#include "links/link_record.h"
#include "links/ref.h"

namespace {
// Lowers a countdown by one; true when it is (or becomes) negative.
bool expired(int16_t &countdown) {
    if (countdown < 0) return true;
    --countdown;
    return countdown < 0;
}
}  // namespace

void links_tick() {
    links_state &l = L();
    unsigned char keepalive[9];
    std::memcpy(keepalive, cfg().OWNER, 8);
    keepalive[8] = 0;

    bool removed = false;
    for (auto it = l.inbound_list.begin(); it != l.inbound_list.end();) {
        inbound &in = *it->second;
        if (in.client == 'x')
            send_to(link_socket(link_proto::xrf, in.addr), keepalive, sizeof keepalive, in.addr);
        else
            ref_send_ack(in.addr);
        if (expired(in.countdown)) {
            traceit("call=%s timeout, removing %s, users=%d\n", in.call, peer_host(in.addr).c_str(),
                    static_cast<int>(l.inbound_list.size()) - 1);
            dongle_gone(in, "timeout");
            it = l.inbound_list.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    if (removed) status_changed();

    for (int i = 0; i < 3; ++i) {
        const link_record &r = l.to_remote_g2[i];
        if (!link_in_use(r) || r.proto != link_proto::xrf) continue;
        bool first = true;
        for (int j = 0; j < i; ++j)
            if (std::strcmp(l.to_remote_g2[j].remote_call, r.remote_call) == 0) first = false;
        if (first) send_to(link_socket(link_proto::xrf, r.remote_addr), keepalive, sizeof keepalive, r.remote_addr);
    }
    // Each module's DCS link is a link of its own at the reflector, kept by its own keepalive.
    for (const link_record &r : l.to_remote_g2)
        if (link_in_use(r) && r.proto == link_proto::dcs && r.connected) dcs_send_keepalive(r);

    for (link_record &r : l.to_remote_g2)
        if (link_in_use(r) && expired(r.countdown)) link_end(r, link_end_reason::timeout);
}

void links_shutdown() {
    links_state &l = L();
    for (link_record &r : l.to_remote_g2) link_end(r, link_end_reason::shutdown);
    for (const auto &kv : l.inbound_list) {
        if (kv.second->client == 'p') ref_send_disconnect(kv.second->addr);
        dongle_gone(*kv.second, "shutdown");
    }
    l.inbound_list.clear();
}
