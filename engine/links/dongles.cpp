// SPDX-License-Identifier: GPL-2.0-or-later
#include "links/dongles.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "core/access_list.h"
#include "core/config.h"
#include "core/events.h"
#include "core/log.h"
#include "core/log_limit.h"
#include "core/state.h"
#include "links/protocols.h"

namespace {
// Keeps the table of dongle users, which is keyed by the sender's host without its port and owns
// the records. A login runs through the admission checks in order, and the first refusal ends it;
// only then is a record added. Later datagrams find the record by host and restart its countdown,
// which the tick runs down. Every removal goes through the iterator form of dongle_remove, where a
// table row chosen by the reason sets the log line, the event word and the goodbye. Arrivals and
// departures are both recorded as events and mark the status as changed.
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

// why may be null, as dongles_full passes it; the answer is the same and only the text is left
// out.
bool dongle_no_room(const peer_addr &from, dongle_refusal *why) {
    const links_state &l = L();
    const int users = static_cast<int>(l.dongle_users.size());
    // Disallowed dongles count as a limit of 0, so even an empty table is full: 0 + 1 > 0. A
    // MAX_DONGLES of -1 turns into 4294967295 in the comparison below, which no user count
    // exceeds.
    const int max = l.dongles_allowed ? cfg().MAX_DONGLES : 0;
    // Unsigned on purpose: a negative MAX_DONGLES sets no limit.
    if (static_cast<unsigned>(users) + 1u > static_cast<unsigned>(max)) {
        if (why && !l.dongles_allowed)
            std::snprintf(why->text, sizeof why->text, "over the limit of 0 while dongle connections are disallowed");
        else if (why)
            std::snprintf(why->text, sizeof why->text, "over the MAX_DONGLES limit of %d", users);
        return true;
    }
    // An IPv4 sender is bound by the overall limit alone.
    if (from.family != AF_INET6) return false;
    // Whoever holds an IPv6 /64 holds 2^64 addresses: the users from it count together.
    const peer_addr net = network_of(from);
    int same = 0;
    for (const auto &kv : l.dongle_users) same += network_of(kv.second->addr) == net;
    // The newcomer is counted too: with a limit of 4 and 4 users in the /64, 5 <= 4 fails and it
    // is refused. This comparison is signed, so a negative limit admits no IPv6 user, unlike a
    // negative MAX_DONGLES.
    if (same + 1 <= cfg().MAX_DONGLES_PER_PREFIX) return false;
    if (why)
        std::snprintf(why->text, sizeof why->text, "over the MAX_DONGLES_PER_PREFIX limit of %d users from one /64",
                      cfg().MAX_DONGLES_PER_PREFIX);
    return true;
}

namespace {

// The checks a user logging in passes, in order; each logs its own refusal.
bool callsign_fits(const datagram &d, const char *call, const char *ip) {
    // The comparison with OWNER spans exactly 8 bytes, so call must have that many readable,
    // padding included, as well as the zero byte that the log's %s needs.
    if (matches_callsign_pattern(call) && std::memcmp(call, cfg().OWNER, 8) != 0) return true;
    log_line_limited(d.from, "Invalid dongle callsign: CALL=%s,ip=%s\n", call, ip);
    return false;
}

bool access_fits(const datagram &d, const char *call, const char *ip) {
    if (access_allows(call, 8, &d.from)) return true;
    log_line_limited(d.from, "Dongle CALL=%s,ip=%s denied by the access list\n", call, ip);
    return false;
}

bool admin_fits(const datagram &d, const char *call, const char *ip) {
    if (!cfg().ONLY_ADMIN_LOGIN || cfg().admin.count(call)) return true;
    log_line_limited(d.from, "Incoming call [%s] from %s not an ADMIN\n", call, ip);
    return false;
}

bool room_fits(const datagram &d, const char *call, const char *ip) {
    // Left unset here: text is read only after dongle_no_room has returned true, and both of its
    // ways to true fill it.
    dongle_refusal full;
    if (!dongle_no_room(d.from, &full)) return true;
    log_line_limited(d.from, "CALL=%s,ip=%s new dongle connection %s\n", call, ip, full.text);
    return false;
}

using admission_check = bool (*)(const datagram &, const char *, const char *);
constexpr admission_check ADMISSION_CHECKS[] = {callsign_fits, access_fits, admin_fits, room_fits};

dongle_user *add_user(const datagram &d, const char *call, dongle_kind kind, const char *ip) {
    links_state &l = L();
    const peer_addr &from = d.from;
    // An allocation that fails gives null here instead of throwing, so the login is refused and
    // the engine goes on.
    std::unique_ptr<dongle_user> rec(new (std::nothrow) dongle_user());
    if (!rec) {
        log_line("malloc() failed for call=%s,ip=%s\n", call, ip);
        return nullptr;
    }
    std::snprintf(rec->call, sizeof rec->call, "%.8s", call);
    rec->addr = from;
    rec->local_addr = d.local;
    rec->countdown = LINK_COUNTDOWN;
    rec->kind = kind;
    // A blank until dongle_talks_on names a module.
    rec->mod = ' ';
    // An existing entry is left as it was: a second login from another port of the same host fails
    // here, the first user stays, and rec still owns the new record and frees it.
    auto added = l.dongle_users.try_emplace(host_of(from), std::move(rec));
    if (!added.second) {
        log_line_limited(from, "failed to add CALL=%s,ip=%s\n", call, ip);
        return nullptr;
    }
    log_line("new CALL=%s, DONGLE-%c, ip=%s, users=%d\n", call, kind_letter(kind), ip,
            static_cast<int>(l.dongle_users.size()));
    status_changed();
    // rec was moved into the map, so the event has to read the record from there.
    user_event(*added.first->second, user_action::connected, "");
    // The map keeps ownership. Adding other users does not move the record, but the pointer dies
    // once dongle_remove erases the entry.
    return added.first->second.get();
}

}  // namespace

dongle_user *dongle_admit(const datagram &d, const char *call, dongle_kind kind) {
    char ip[PEER_TEXT_MAX];
    peer_host_text(d.from, ip);
    for (admission_check fits : ADMISSION_CHECKS)
        if (!fits(d, call, ip)) return nullptr;
    return add_user(d, call, kind, ip);
}

// The map's key is not changed, so d must come from the host the user is filed under; only its
// port may differ.
void dongle_refresh(dongle_user &in, const datagram &d) {
    dongle_refresh(in);
    in.addr = d.from;
    in.local_addr = d.local;
}

void dongle_refresh(dongle_user &in) { in.countdown = LINK_COUNTDOWN; }

void dongle_talks_on(dongle_user &in, char module) { in.mod = module; }

void dongle_status_due(dongle_user &in, int64_t due_ms) { in.status_due_ms = due_ms; }

bool dongle_count_down(dongle_user &in) { return countdown_step(in.countdown); }

namespace {

// The log line of each way of going; `by` is the repeater taking the address.
void say_nothing(const dongle_user &, const char *) {}

void say_remote(const dongle_user &in, const char *) { log_line("Call %s disconnected\n", in.call); }

void say_repeater(const dongle_user &in, const char *by) {
    const std::string ip = peer_host(in.addr);
    log_line("%s,%s is linking as a repeater, removing from dongle list: %s,%s\n", by, ip.c_str(), in.call, ip.c_str());
}

void say_timeout(const dongle_user &in, const char *) {
    // Logged before the entry is erased, hence the minus one: the last of three users to time out
    // shows users=2.
    log_line("call=%s timeout, removing %s, users=%d\n", in.call, peer_host(in.addr).c_str(),
            static_cast<int>(L().dongle_users.size()) - 1);
}

void say_denied(const dongle_user &in, const char *) {
    log_line("Dongle user %s at %s removed: denied by the access list\n", in.call, peer_host(in.addr).c_str());
}

struct end_row {
    dongle_end why;
    const char *event;  // the users' event reason
    void (*say)(const dongle_user &, const char *by);
    bool goodbye;  // the user is sent its protocol's goodbye, where it has one
};

// Each dongle_end needs its row here, or end_row_of falls back to the first one and the user is
// reported as having disconnected itself.
constexpr end_row END_ROWS[] = {
    {dongle_end::remote, "remote", say_remote, false},
    {dongle_end::repeater, "repeater", say_repeater, false},
    {dongle_end::timeout, "timeout", say_timeout, false},
    {dongle_end::denied, "denied", say_denied, false},
    {dongle_end::forbidden, "forbidden", say_nothing, false},
    {dongle_end::shutdown, "shutdown", say_nothing, true},
};

const end_row &end_row_of(dongle_end why) {
    for (const end_row &r : END_ROWS)
        if (r.why == why) return r;
    return END_ROWS[0];
}

}  // namespace

// Erasing destroys the record, so the log line, the goodbye and the event, which all read it, must
// come first. Loops over the map must go on from the returned iterator, as the one passed in is no
// longer valid.
dongle_user_map::iterator dongle_remove(dongle_user_map::iterator it, dongle_end why, const char *by) {
    const end_row &row = end_row_of(why);
    const dongle_user &in = *it->second;
    row.say(in, by);
    // Sent from the address of ours the user dialled, and only where its protocol has a
    // goodbye_user handler.
    if (row.goodbye)
        if (const link_protocol *p = protocol_row(proto_of(in)); p && p->goodbye_user) p->goodbye_user(in.addr, in.local_addr);
    user_event(in, user_action::disconnected, row.event);
    status_changed();
    return L().dongle_users.erase(it);
}

// Matches by host, so a datagram from any port of the address removes the user.
bool dongle_remove(const peer_addr &from, dongle_end why, const char *by) {
    auto it = L().dongle_users.find(host_of(from));
    if (it == L().dongle_users.end()) return false;
    dongle_remove(it, why, by);
    return true;
}

int dongles_allow(bool allow) {
    links_state &l = L();
    l.dongles_allowed = allow;
    if (allow) return 0;
    // Taken before the loop, which leaves the map empty.
    const int removed = static_cast<int>(l.dongle_users.size());
    for (auto it = l.dongle_users.begin(); it != l.dongle_users.end();) it = dongle_remove(it, dongle_end::forbidden);
    return removed;
}
