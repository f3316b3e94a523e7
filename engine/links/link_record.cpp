#include "links/link_record.h"

#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/state.h"
#include "links/dcs.h"
#include "links/ref.h"
#include "links/xrf.h"

namespace {

void clear(link_record &r) {
    r = link_record{};
    r.local_module = ' ';
    r.remote_module = ' ';
    r.proto = link_proto::none;
}

// Another record on the same REF connection: the REF protocol links a system once, and the
// modules linked to it share that connection.
bool ref_connection_shared(const link_record &r) {
    for (const link_record &o : L().to_remote_g2)
        if (&o != &r && link_matches(o, link_proto::ref, r.remote_addr)) return true;
    return false;
}

// Tells the peer we are leaving, in its protocol (over DCS, a stream still running either
// way is ended first). A REF connection goes only with the last module on it.
void send_unlink(link_record &r) {
    switch (r.proto) {
    case link_proto::xrf: xrf_send_unlink(r); break;
    case link_proto::ref:
        if (!ref_connection_shared(r)) ref_send_disconnect(r.remote_addr);
        break;
    case link_proto::dcs: dcs_send_unlink(r); break;
    default: break;
    }
}

}  // namespace

bool link_in_use(const link_record &r) { return r.remote_call[0] != '\0'; }

bool link_matches(const link_record &r, link_proto proto, const peer_addr &from) {
    // Reflectors send from the port they are listed and linked at; another port of the
    // address is someone else.
    return link_in_use(r) && r.proto == proto && same_peer(r.remote_addr, from);
}

const link_record &link_of(int idx) { return L().to_remote_g2[idx]; }

link_record &link_claim(int idx, const char *call, char to_module, link_proto proto, const peer_addr &addr) {
    link_record &r = L().to_remote_g2[idx];
    clear(r);
    std::snprintf(r.remote_call, sizeof r.remote_call, "%.8s", call);
    r.remote_addr = addr;
    r.proto = proto;
    r.local_module = static_cast<char>('A' + idx);
    r.remote_module = to_module;
    r.countdown = LINK_COUNTDOWN;
    // Waiting for its answer is a change the status shows.
    json_changed();
    return r;
}

bool link_confirm(link_record &r) {
    if (r.connected) return false;
    r.connected = 1;
    status_changed();
    announce_linked(r);
    return true;
}

void link_refresh(link_record &r) { r.countdown = LINK_COUNTDOWN; }

void link_feed(link_record &r, const unsigned char sid[2]) { std::memcpy(r.out_stream_id, sid, 2); }

void link_end(link_record &r, link_end_reason why) {
    if (!link_in_use(r)) return;
    const char m = r.local_module;
    switch (why) {
    case link_end_reason::unlinked:
    case link_end_reason::going_home:
    case link_end_reason::timeout: traceit("Unlinked from [%s] mod %c\n", r.remote_call, r.remote_module); break;
    case link_end_reason::rejected:
        traceit("Link module %c to [%s] %c is rejected\n", m, r.remote_call, r.remote_module);
        break;
    case link_end_reason::login_failed: traceit("Login failed to call %s mod %c\n", r.remote_call, r.remote_module); break;
    case link_end_reason::busy:
        traceit("Busy or unknown status from call %s mod %c\n", r.remote_call, r.remote_module);
        break;
    case link_end_reason::remote_unlinked:
        traceit("Module %c to [%s] %c is unlinked\n", m, r.remote_call, r.remote_module);
        break;
    case link_end_reason::disconnected: traceit("Call %s disconnected\n", r.remote_call); break;
    default: break;
    }

    switch (why) {
    case link_end_reason::unlinked:
    case link_end_reason::going_home:
    case link_end_reason::shutdown: send_unlink(r); break;
    default:
        // Over DCS a stream the peer was sending us must still end at the local gateway.
        if (r.proto == link_proto::dcs) dcs_end_inbound(r);
        break;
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

void announce_linked(const link_record &r, announce_file file) {
    char text[32];
    std::snprintf(text, sizeof text, "LINKED %s %c", call_cut(r.remote_call).c_str(), r.remote_module);
    announce(r.local_module, file, text);
}
