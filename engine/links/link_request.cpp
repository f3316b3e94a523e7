// SPDX-License-Identifier: GPL-2.0-or-later
#include "links/link_request.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/access_list.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/log.h"
#include "core/resolve.h"
#include "core/state.h"
#include "links/link_record.h"
#include "links/protocols.h"

namespace {

// Whether module idx's record is still the one claimed for the wait: nothing took it meanwhile.
bool still_claimed(int idx) {
    const link_record &r = link_of(idx);
    const link_wait &w = L().modules[idx].waiting_request;
    return std::strcmp(r.remote_call, w.call) == 0 && r.remote_module == w.to_module && !r.connected &&
           !r.remote_addr.valid();
}

// Whether addr can be reached from here: an IPv6 peer only from MY_TALVEX_IP6's sockets.
bool reachable(const peer_addr &addr) { return addr.family != AF_INET6 || cfg().MY_TALVEX_IP6.valid(); }

void log_no_ipv6(const char *call, const std::string &host, const peer_addr &addr) {
    const std::string ip = peer_host(addr);
    const std::string at = host == ip ? host : host + " (" + ip + ")";
    log_line("Call %s at %s is reachable over IPv6 only and MY_TALVEX_IP6 is not set: not linked\n", call, at.c_str());
}

// A wait that ends without an address a link can use.
void fail(int idx, const peer_addr *unusable = nullptr) {
    link_wait &w = L().modules[idx].waiting_request;
    w.waiting = false;
    if (!still_claimed(idx)) return;
    if (unusable)
        log_no_ipv6(w.call, w.at.host, *unusable);
    else
        log_line("Call %s is host %s but could not resolve to IP\n", w.call, w.at.host.c_str());
    link_end(L().modules[idx].link, link_end_reason::unresolved);
}

// Claims the record at the peer's address and sends the first datagram of the protocol
// the gateway list gives it.
void send_first(int idx, const char *call, char to_module, const gateway_entry &g, const peer_addr &addr,
                const link_asker &by) {
    link_record &r = link_claim(idx, call, to_module, g.proto, addr, by);
    if (const link_protocol *p = protocol_row(g.proto)) p->link_request(r, g.host.c_str());
}

}  // namespace

link_outcome request_link(char from_module, const char *call, char to_module, const link_asker &by) {
    links_state &l = L();
    const int idx = module_index(from_module);
    if (idx < 0) {
        log_line("from_mod %c invalid\n", from_module);
        return link_outcome::refused;
    }
    char wanted[9];
    std::snprintf(wanted, sizeof wanted, "%.8s", call);

    link_record &r = l.modules[idx].link;
    if (link_in_use(r) && r.connected) return link_outcome::already_linked;

    for (int i = 0; i < 3; ++i) {
        const link_record &o = l.modules[i].link;
        if (i == idx || !link_in_use(o) || std::strcmp(o.remote_call, wanted) != 0 || o.remote_module != to_module)
            continue;
        log_line("Another mod(%c) is already linked to %s %c\n", o.local_module, o.remote_call, o.remote_module);
        link_refused(from_module, wanted, to_module, "conflict", by);
        return link_outcome::conflict;
    }

    auto gw = E().gwy_list.find(wanted);
    if (gw == E().gwy_list.end()) {
        log_line("%s not found in gwy list\n", wanted);
        link_refused(from_module, wanted, to_module, "unknown_system", by);
        return link_outcome::unknown_system;
    }
    const gateway_entry &g = gw->second;
    peer_addr addr;
    const bool known = known_address(g.host.c_str(), g.port, addr);
    if (!access_allows(wanted, 8, known ? &addr : nullptr)) {
        log_line("%s denied by the access list\n", wanted);
        link_refused(from_module, wanted, to_module, "denied", by);
        return link_outcome::denied;
    }
    if (known && !reachable(addr)) {
        log_no_ipv6(wanted, g.host, addr);
        link_refused(from_module, wanted, to_module, "no_ipv6", by);
        return link_outcome::no_ipv6;
    }

    // Taken: an unanswered request of the module makes way for it.
    link_wait &w = l.modules[idx].waiting_request;
    w.waiting = false;
    link_end(r, link_end_reason::replaced);

    if (known) {
        send_first(idx, wanted, to_module, g, addr, by);
        return link_outcome::requested;
    }

    // Not known yet: the engine goes on serving while the resolver asks. The record is
    // claimed (so neither an inbound link nor another request takes it) but has no address,
    // so nothing is sent to it.
    link_claim(idx, wanted, to_module, link_proto::none, peer_addr{}, by);
    w.waiting = true;
    w.by = by;
    std::memcpy(w.call, wanted, sizeof wanted);
    w.to_module = to_module;
    w.at = g;
    w.since_ms = clock_ms();
    resolver_lookup(g.host.c_str());
    return link_outcome::waiting;
}

void link_request_poll() {
    links_state &l = L();
    for (int idx = 0; idx < 3; ++idx) {
        link_wait &w = l.modules[idx].waiting_request;
        if (!w.waiting || resolver_pending(w.at.host.c_str())) continue;
        peer_addr addr;
        if (!known_address(w.at.host.c_str(), w.at.port, addr)) {
            fail(idx);
            continue;
        }
        if (!reachable(addr)) {
            fail(idx, &addr);
            continue;
        }
        w.waiting = false;
        if (!still_claimed(idx)) continue;
        send_first(idx, w.call, w.to_module, w.at, addr, w.by);
    }
}

void link_request_expire(int64_t now_ms) {
    links_state &l = L();
    for (int idx = 0; idx < 3; ++idx) {
        const link_wait &w = l.modules[idx].waiting_request;
        if (w.waiting && now_ms - w.since_ms >= LINK_RESOLVE_SECONDS * 1000) fail(idx);
    }
}

void link_request_cancel_all() {
    links_state &l = L();
    for (int idx = 0; idx < 3; ++idx) {
        link_wait &w = l.modules[idx].waiting_request;
        if (!w.waiting) continue;
        w.waiting = false;
        if (still_claimed(idx)) link_end(l.modules[idx].link, link_end_reason::cancelled);
    }
}
