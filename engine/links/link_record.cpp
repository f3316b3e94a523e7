// SPDX-License-Identifier: GPL-2.0-or-later
#include "links/link_record.h"

#include <cstdio>
#include <cstring>

#include "core/events.h"
#include "core/log.h"
#include "core/net.h"
#include "core/state.h"
#include "links/protocols.h"

namespace {

void clear(link_record &r) {
    r = link_record{};
    r.local_module = ' ';
    r.remote_module = ' ';
    r.proto = link_proto::none;
}

// Tells the peer we are leaving, in its protocol.
void send_unlink(link_record &r) {
    if (const link_protocol *p = protocol_row(r.proto)) p->unlink(r);
}

// What the link's protocol must still do when it ends without our unlink.
void end_without_unlink(link_record &r) {
    const link_protocol *p = protocol_row(r.proto);
    if (p && p->ended) p->ended(r);
}

// How long the peer may stay silent; a record whose protocol is not known yet waits as long.
int silent_seconds(link_proto proto) {
    const link_protocol *p = protocol_row(proto);
    return p ? p->silent_seconds : LINK_COUNTDOWN;
}

// The record's event: target, protocol and peer as the record holds them.
site_event link_event(const link_record &r, link_action action, const char *reason, const char *caller) {
    site_event ev;
    ev.kind = event_kind::link;
    ev.link = action;
    ev.reason = reason;
    ev.module = r.local_module;
    copy_call(ev.call, r.remote_call);
    ev.remote_module = r.remote_module;
    ev.proto = r.proto;
    ev.peer = r.remote_addr;
    copy_call(ev.caller, caller);
    return ev;
}

const char *end_reason_name(link_end_reason why, const link_asker &by) {
    switch (why) {
    case link_end_reason::unlinked: return by.cause != link_cause::none ? cause_name(by.cause) : "unlinked";
    case link_end_reason::going_home: return "home";
    case link_end_reason::timeout: return "timeout";
    case link_end_reason::rejected: return "rejected";
    case link_end_reason::login_failed: return "login_failed";
    case link_end_reason::busy: return "busy";
    case link_end_reason::remote_unlinked: return "remote";
    case link_end_reason::disconnected: return "disconnected";
    case link_end_reason::unresolved: return "unresolved";
    case link_end_reason::replaced: return "replaced";
    case link_end_reason::cancelled: return "cancelled";
    case link_end_reason::shutdown: return "shutdown";
    }
    return "";
}

// A link that never came up and ended without us giving it up has failed; every other
// end is an unlink.
link_action end_action(const link_record &r, link_end_reason why) {
    if (r.connected) return link_action::unlinked;
    switch (why) {
    case link_end_reason::unlinked:
    case link_end_reason::going_home:
    case link_end_reason::replaced:
    case link_end_reason::cancelled:
    case link_end_reason::shutdown: return link_action::unlinked;
    default: return link_action::failed;
    }
}

}  // namespace

bool link_in_use(const link_record &r) { return r.remote_call[0] != '\0'; }

bool link_matches(const link_record &r, link_proto proto, const peer_addr &from) {
    // Reflectors send from the port they are listed and linked at; another port of the
    // address is someone else.
    return link_in_use(r) && r.proto == proto && same_peer(r.remote_addr, from);
}

bool link_at_host(link_proto proto, const peer_addr &from) {
    for (const link_record &r : all_links())
        if (link_in_use(r) && r.proto == proto && same_host(r.remote_addr, from)) return true;
    return false;
}

const link_record &link_of(int idx) { return L().modules[idx].link; }

link_record &link_claim(int idx, const char *call, char to_module, link_proto proto, const peer_addr &addr,
                        const link_asker &by, const peer_addr &local) {
    link_record &r = L().modules[idx].link;
    clear(r);
    r.asked = by;
    std::snprintf(r.remote_call, sizeof r.remote_call, "%.8s", call);
    r.remote_addr = addr;
    // Fixed now: a temporary address that rotates later must not move the link.
    r.local_addr = local.valid() ? local : source_address(link_socket(proto, addr), addr);
    r.proto = proto;
    r.local_module = static_cast<char>('A' + idx);
    r.remote_module = to_module;
    r.countdown = silent_seconds(proto);
    // Waiting for its answer is a change the status shows.
    json_changed();
    if (proto != link_proto::none) record_event(link_event(r, link_action::linking, cause_name(by.cause), by.call));
    return r;
}

bool link_confirm(link_record &r) {
    if (r.connected) return false;
    r.connected = true;
    status_changed();
    announce_linked(r);
    record_event(link_event(r, link_action::linked, cause_name(r.asked.cause), r.asked.call));
    return true;
}

void link_refresh(link_record &r) { r.countdown = silent_seconds(r.proto); }

bool link_count_down(link_record &r) { return countdown_step(r.countdown); }

void link_heard_at(link_record &r, const peer_addr &local) {
    if (r.asked.cause == link_cause::remote && local.valid()) r.local_addr = local;
}

void link_feed(link_record &r, const unsigned char sid[2]) { std::memcpy(r.out_stream_id, sid, 2); }

void link_end(link_record &r, link_end_reason why, const link_asker &by) {
    if (!link_in_use(r)) return;
    // A request still waiting for its host's address was never "linking": only its failure is news.
    const link_action action = end_action(r, why);
    if (r.proto != link_proto::none || action == link_action::failed)
        record_event(link_event(r, action, end_reason_name(why, by), by.call));
    const char m = r.local_module;
    switch (why) {
    case link_end_reason::unlinked:
    case link_end_reason::going_home:
    case link_end_reason::timeout: log_line("Unlinked from [%s] mod %c\n", r.remote_call, r.remote_module); break;
    case link_end_reason::rejected:
        log_line("Link module %c to [%s] %c is rejected\n", m, r.remote_call, r.remote_module);
        break;
    case link_end_reason::login_failed: log_line("Login failed to call %s mod %c\n", r.remote_call, r.remote_module); break;
    case link_end_reason::busy:
        log_line("Busy or unknown status from call %s mod %c\n", r.remote_call, r.remote_module);
        break;
    case link_end_reason::remote_unlinked:
        log_line("Module %c to [%s] %c is unlinked\n", m, r.remote_call, r.remote_module);
        break;
    case link_end_reason::disconnected: log_line("Call %s disconnected\n", r.remote_call); break;
    default: break;
    }

    switch (why) {
    case link_end_reason::unlinked:
    case link_end_reason::going_home:
    case link_end_reason::shutdown: send_unlink(r); break;
    default: end_without_unlink(r); break;
    }

    switch (why) {
    case link_end_reason::unlinked:
    case link_end_reason::remote_unlinked: announce(m, announce_file::unlinked, "UNLINKED"); break;
    case link_end_reason::timeout: announce(m, announce_file::unlinked, "UNLINKED TIMEOUT"); break;
    case link_end_reason::rejected:
    case link_end_reason::login_failed:
    case link_end_reason::busy: announce(m, announce_file::failed_linked, "FAILED TO LINK"); break;
    default: break;
    }

    // Only confirmed links are in the status file; a waiting one is in the status JSON alone.
    const bool was_shown = r.connected != 0;
    clear(r);
    if (was_shown)
        status_changed();
    else
        json_changed();
}

void link_refused(char module, const char *call, char to_module, const char *reason, const link_asker &by) {
    site_event ev;
    ev.kind = event_kind::link;
    ev.link = link_action::refused;
    ev.reason = reason;
    ev.module = module;
    copy_call(ev.call, call);
    ev.remote_module = to_module;
    copy_call(ev.caller, by.call);
    record_event(ev);
}

void announce_linked(const link_record &r, announce_file file) {
    char text[32];
    std::snprintf(text, sizeof text, "LINKED %s %c", call_cut(r.remote_call).c_str(), r.remote_module);
    announce_target(r.local_module, file, text, r.remote_call, r.remote_module);
}
