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
void user_event(const inbound &in, user_action action, const char *reason) {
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

inbound *dongle_at(const peer_addr &from) {
    auto it = L().inbound_list.find(host_of(from));
    return it == L().inbound_list.end() ? nullptr : it->second.get();
}

bool dongles_full() {
    const links_state &l = L();
    const int max = l.dongles_allowed ? cfg().MAX_DONGLES : 0;
    // Unsigned on purpose: a negative MAX_DONGLES sets no limit.
    return static_cast<unsigned>(l.inbound_list.size()) + 1u > static_cast<unsigned>(max);
}

inbound *dongle_admit(const peer_addr &from, const char *call, char client) {
    links_state &l = L();
    const std::string ip = peer_host(from);
    std::unique_ptr<inbound> rec(new (std::nothrow) inbound());
    if (!rec) {
        traceit("malloc() failed for call=%s,ip=%s\n", call, ip.c_str());
        return nullptr;
    }
    std::snprintf(rec->call, sizeof rec->call, "%.8s", call);
    rec->addr = from;
    rec->countdown = LINK_COUNTDOWN;
    rec->client = client;
    rec->mod = ' ';
    auto added = l.inbound_list.try_emplace(host_of(from), std::move(rec));
    if (!added.second) {
        traceit_limited(from, "failed to add CALL=%s,ip=%s\n", call, ip.c_str());
        return nullptr;
    }
    traceit("new CALL=%s, DONGLE-%c, ip=%s, users=%d\n", call, client, ip.c_str(),
            static_cast<int>(l.inbound_list.size()));
    status_changed();
    user_event(*added.first->second, user_action::connected, "");
    return added.first->second.get();
}

void dongle_refresh(inbound &in, const peer_addr &from) {
    in.countdown = LINK_COUNTDOWN;
    in.addr = from;
}

void dongle_gone(const inbound &in, const char *reason) { user_event(in, user_action::disconnected, reason); }

bool dongle_remove(const peer_addr &from, const char *reason) {
    auto it = L().inbound_list.find(host_of(from));
    if (it == L().inbound_list.end()) return false;
    dongle_gone(*it->second, reason);
    L().inbound_list.erase(it);
    status_changed();
    return true;
}

int dongles_allow(bool allow) {
    links_state &l = L();
    l.dongles_allowed = allow;
    if (allow) return 0;
    const int removed = static_cast<int>(l.inbound_list.size());
    for (const auto &kv : l.inbound_list) dongle_gone(*kv.second, "forbidden");
    l.inbound_list.clear();
    // The removed users must not stay listed as connected.
    if (removed) status_changed();
    return removed;
}
