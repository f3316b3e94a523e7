// SPDX-License-Identifier: GPL-2.0-or-later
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

void links_tick() {
    links_state &l = L();
    unsigned char keepalive[9];
    std::memcpy(keepalive, cfg().OWNER, 8);
    keepalive[8] = 0;

    bool removed = false;
    for (auto it = l.dongle_users.begin(); it != l.dongle_users.end();) {
        dongle_user &in = *it->second;
        if (in.kind == dongle_kind::xrf)
            send_to(link_socket(link_proto::xrf, in.addr), keepalive, sizeof keepalive, in.addr, in.local_addr);
        else
            ref_send_ack(in.addr, in.local_addr);
        if (dongle_count_down(in)) {
            log_line("call=%s timeout, removing %s, users=%d\n", in.call, peer_host(in.addr).c_str(),
                    static_cast<int>(l.dongle_users.size()) - 1);
            dongle_gone(in, "timeout");
            it = l.dongle_users.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    if (removed) status_changed();

    for (int i = 0; i < 3; ++i) {
        const link_record &r = l.modules[i].link;
        if (!link_in_use(r) || r.proto != link_proto::xrf) continue;
        bool first = true;
        for (int j = 0; j < i; ++j)
            if (std::strcmp(l.modules[j].link.remote_call, r.remote_call) == 0) first = false;
        if (first)
            send_to(link_socket(link_proto::xrf, r.remote_addr), keepalive, sizeof keepalive, r.remote_addr,
                    r.local_addr);
    }
    ref_send_keepalives();
    // Each module's DCS link is a link of its own at the reflector, kept by its own keepalive.
    for (const link_record &r : all_links())
        if (link_in_use(r) && r.proto == link_proto::dcs && r.connected) dcs_send_keepalive(r);

    for (link_record &r : all_links())
        if (link_in_use(r) && link_count_down(r)) link_end(r, link_end_reason::timeout);
}

void links_shutdown() {
    links_state &l = L();
    for (link_record &r : all_links()) link_end(r, link_end_reason::shutdown);
    for (const auto &kv : l.dongle_users) {
        if (kv.second->kind == dongle_kind::ref) ref_send_disconnect(kv.second->addr, kv.second->local_addr);
        dongle_gone(*kv.second, "shutdown");
    }
    l.dongle_users.clear();
}
