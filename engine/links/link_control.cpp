// SPDX-License-Identifier: GPL-2.0-or-later
#include "links/link_control.h"

#include <cstring>
#include <iterator>

#include "core/config.h"
#include "core/log.h"
#include "core/net.h"
#include "core/state.h"
#include "links/dongles.h"
#include "links/link_record.h"
#include "links/protocols.h"

// Walks the dongle users and link records, each tick to send keepalives and count down the
// silence, and at shutdown to end them all; the ending itself is left to dongle_remove and
// link_end.
void links_tick() {
    links_state &l = L();
    for (auto it = l.dongle_users.begin(); it != l.dongle_users.end();) {
        dongle_user &in = *it->second;
        const link_protocol *p = protocol_row(proto_of(in));
        if (p && p->keepalive_user) p->keepalive_user(in.addr, in.local_addr);
        // A removed user's iterator is dead, so the next one comes from dongle_remove; std::next
        // serves only those that stay.
        it = dongle_count_down(in) ? dongle_remove(it, dongle_end::timeout) : std::next(it);
    }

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
    // Needs no link_in_use test, as link_end returns at once for a free record.
    for (link_record &r : all_links()) link_end(r, link_end_reason::shutdown);
    for (auto it = l.dongle_users.begin(); it != l.dongle_users.end();) it = dongle_remove(it, dongle_end::shutdown);
}
