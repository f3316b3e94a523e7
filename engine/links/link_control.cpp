// SPDX-License-Identifier: GPL-2.0-or-later
#include "links/link_control.h"

#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "core/net.h"
#include "core/state.h"
#include "links/dongles.h"
#include "links/link_record.h"
#include "links/protocols.h"

void links_tick() {
    links_state &l = L();
    bool removed = false;
    for (auto it = l.dongle_users.begin(); it != l.dongle_users.end();) {
        dongle_user &in = *it->second;
        const link_protocol *p = protocol_row(proto_of(in));
        if (p && p->keepalive_user) p->keepalive_user(in.addr, in.local_addr);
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

    // Protocol by protocol, each link's keepalive in module order.
    for (const link_protocol &p : LINK_PROTOCOL_TABLE) {
        if (!p.keepalive) continue;
        for (const link_record &r : all_links())
            if (link_in_use(r) && r.proto == p.proto) p.keepalive(r);
    }

    for (link_record &r : all_links())
        if (link_in_use(r) && link_count_down(r)) link_end(r, link_end_reason::timeout);
}

void links_shutdown() {
    links_state &l = L();
    for (link_record &r : all_links()) link_end(r, link_end_reason::shutdown);
    for (const auto &kv : l.dongle_users) {
        const link_protocol *p = protocol_row(proto_of(*kv.second));
        if (p && p->goodbye_user) p->goodbye_user(kv.second->addr, kv.second->local_addr);
        dongle_gone(*kv.second, "shutdown");
    }
    l.dongle_users.clear();
}
