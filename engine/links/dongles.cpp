// SPDX-License-Identifier: GPL-2.0-or-later
#include "links/dongles.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "core/config.h"
#include "core/events.h"
#include "core/log.h"
#include "core/log_limit.h"
#include "core/state.h"

namespace {
void user_event(const dongle_user &in, user_action action, const char *reason) {
    site_event ev;
    ev.kind = event_kind::user;
    ev.user = action;
    ev.reason = reason;
    copy_call(ev.call, in.call);
    ev.proto = proto_of(in);
    ev.peer = in.addr;
    record_event(ev);
}
}  // namespace

dongle_user *dongle_at(const peer_addr &from) {
    auto it = L().dongle_users.find(host_of(from));
    return it == L().dongle_users.end() ? nullptr : it->second.get();
}

bool dongles_full(const peer_addr &from) { return dongle_no_room(from, nullptr); }

bool dongle_no_room(const peer_addr &from, dongle_refusal *why) {
    const links_state &l = L();
    const int users = static_cast<int>(l.dongle_users.size());
    const int max = l.dongles_allowed ? cfg().MAX_DONGLES : 0;
    // Unsigned on purpose: a negative MAX_DONGLES sets no limit.
    if (static_cast<unsigned>(users) + 1u > static_cast<unsigned>(max)) {
        if (why && !l.dongles_allowed)
            std::snprintf(why->text, sizeof why->text, "over the limit of 0 while dongle connections are disallowed");
        else if (why)
            std::snprintf(why->text, sizeof why->text, "over the MAX_DONGLES limit of %d", users);
        return true;
    }
    if (from.family != AF_INET6) return false;
    // Whoever holds an IPv6 /64 holds 2^64 addresses: the users from it count together.
    const peer_addr net = network_of(from);
    int same = 0;
    for (const auto &kv : l.dongle_users) same += network_of(kv.second->addr) == net;
    if (same + 1 <= cfg().MAX_DONGLES_PER_PREFIX) return false;
    if (why)
        std::snprintf(why->text, sizeof why->text, "over the MAX_DONGLES_PER_PREFIX limit of %d users from one /64",
                      cfg().MAX_DONGLES_PER_PREFIX);
    return true;
}

dongle_user *dongle_admit(const datagram &d, const char *call, dongle_kind kind) {
    links_state &l = L();
    const peer_addr &from = d.from;
    const std::string ip = peer_host(from);
    std::unique_ptr<dongle_user> rec(new (std::nothrow) dongle_user());
    if (!rec) {
        log_line("malloc() failed for call=%s,ip=%s\n", call, ip.c_str());
        return nullptr;
    }
    std::snprintf(rec->call, sizeof rec->call, "%.8s", call);
    rec->addr = from;
    rec->local_addr = d.local;
    rec->countdown = LINK_COUNTDOWN;
    rec->kind = kind;
    rec->mod = ' ';
    auto added = l.dongle_users.try_emplace(host_of(from), std::move(rec));
    if (!added.second) {
        log_line_limited(from, "failed to add CALL=%s,ip=%s\n", call, ip.c_str());
        return nullptr;
    }
    log_line("new CALL=%s, DONGLE-%c, ip=%s, users=%d\n", call, kind_letter(kind), ip.c_str(),
            static_cast<int>(l.dongle_users.size()));
    status_changed();
    user_event(*added.first->second, user_action::connected, "");
    return added.first->second.get();
}

void dongle_refresh(dongle_user &in, const datagram &d) {
    dongle_refresh(in);
    in.addr = d.from;
    in.local_addr = d.local;
}

void dongle_refresh(dongle_user &in) { in.countdown = LINK_COUNTDOWN; }

bool dongle_count_down(dongle_user &in) { return countdown_step(in.countdown); }

void dongle_gone(const dongle_user &in, const char *reason) { user_event(in, user_action::disconnected, reason); }

bool dongle_remove(const peer_addr &from, const char *reason) {
    auto it = L().dongle_users.find(host_of(from));
    if (it == L().dongle_users.end()) return false;
    dongle_gone(*it->second, reason);
    L().dongle_users.erase(it);
    status_changed();
    return true;
}

int dongles_allow(bool allow) {
    links_state &l = L();
    l.dongles_allowed = allow;
    if (allow) return 0;
    const int removed = static_cast<int>(l.dongle_users.size());
    for (const auto &kv : l.dongle_users) dongle_gone(*kv.second, "forbidden");
    l.dongle_users.clear();
    // The removed users must not stay listed as connected.
    if (removed) status_changed();
    return removed;
}
