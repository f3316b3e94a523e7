#include "links/link_request.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "core/log.h"
#include "core/resolve.h"
#include "core/state.h"
#include "links/dcs.h"
#include "links/ref.h"
#include "links/xrf.h"

namespace {

// The leading decimal digits of a port text; no digits give 0. Saturates so
// an absurd text cannot overflow (such a port matches neither protocol).
long port_number(const char *p) {
    long n = 0;
    while (*p >= '0' && *p <= '9') {
        if (n < 1000000) n = n * 10 + (*p - '0');
        ++p;
    }
    return n;
}

// The record of a module waiting for its host's address: claimed (so neither an inbound
// link nor another request takes it) but with no address, so nothing is sent to it.
void claim(link_record &r, const char *call, char from_module, char to_module) {
    clear_link(r);
    std::memcpy(r.remote_call, call, 9);
    r.local_module = from_module;
    r.remote_module = to_module;
    r.countdown = LINK_COUNTDOWN;
}

bool still_claimed(const link_record &r, const link_wait &w, char from_module) {
    return std::strcmp(r.remote_call, w.call) == 0 && r.remote_module == w.to_module &&
           r.local_module == from_module && !r.connected && r.remote_addr.sin_port == 0;
}

void fail(int idx) {
    Engine &e = E();
    link_wait &w = e.link_waits[idx];
    w.waiting = false;
    link_record &r = e.to_remote_g2[idx];
    if (!still_claimed(r, w, static_cast<char>('A' + idx))) return;
    traceit("Call %s is host %s but could not resolve to IP\n", w.call, w.host.c_str());
    clear_link(r);
}

// Fills the record and sends the protocol's first datagram.
void send_first(int idx, const char *call, char to_module, const std::string &host, long port, in_addr ip) {
    Engine &e = E();
    link_record &r = e.to_remote_g2[idx];
    const char from_module = static_cast<char>('A' + idx);
    std::memcpy(r.remote_call, call, 9);
    r.remote_addr.sin_family = AF_INET;
    r.remote_addr.sin_port = htons(static_cast<uint16_t>(port));
    r.remote_addr.sin_addr = ip;
    r.countdown = LINK_COUNTDOWN;
    r.connected = 0;
    r.local_module = from_module;
    r.remote_module = to_module;
    r.out_stream_id[0] = r.out_stream_id[1] = 0;
    r.proto = listed_protocol(port);

    switch (r.proto) {
    case link_proto::xrf: xrf_link_request(r, host.c_str()); break;
    case link_proto::ref: ref_link_request(r, host.c_str()); break;
    case link_proto::dcs: dcs_link_request(r, host.c_str()); break;
    default: break;
    }
}

}  // namespace

void request_link(char from_module, const char *call, char to_module) {
    Engine &e = E();
    const int idx = module_index(from_module);
    if (idx < 0) {
        traceit("from_mod %c invalid\n", from_module);
        return;
    }

    char wanted[9];
    std::snprintf(wanted, sizeof wanted, "%.8s", call);

    // A new request replaces whatever this module was waiting for.
    e.link_waits[idx].waiting = false;

    // Claim the record; it stays free while the remote is looked up.
    link_record &r = e.to_remote_g2[idx];
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.remote_call, wanted, sizeof wanted);
    r.remote_module = to_module;

    const link_record *conflict = nullptr;
    for (int i = 0; i < 3 && !conflict; ++i) {
        if (i == idx) continue;
        const link_record &o = e.to_remote_g2[i];
        if (link_in_use(o) && std::strcmp(o.remote_call, wanted) == 0 && o.remote_module == to_module) conflict = &o;
    }

    r.remote_call[0] = '\0';
    r.remote_module = ' ';

    if (conflict) {
        traceit("Another mod(%c) is already linked to %s %c\n", conflict->local_module, conflict->remote_call,
                conflict->remote_module);
        return;
    }

    auto gw = e.gwy_list.find(wanted);
    if (gw == e.gwy_list.end()) {
        traceit("%s not found in gwy list\n", wanted);
        return;
    }

    const std::string &payload = gw->second;
    const size_t sp = payload.find(' ');
    if (sp == std::string::npos) {
        traceit("Invalid payload [%s] for call [%s]\n", payload.c_str(), wanted);
        return;
    }
    if (sp == 0) return;
    const std::string host = payload.substr(0, sp);
    const long port = port_number(payload.c_str() + sp + 1);

    in_addr ip{};
    if (known_ipv4(host.c_str(), ip)) {
        send_first(idx, wanted, to_module, host, port, ip);
        return;
    }

    // Not known yet: the engine goes on serving while the resolver asks.
    claim(r, wanted, from_module, to_module);
    link_wait &w = e.link_waits[idx];
    w.waiting = true;
    std::memcpy(w.call, wanted, sizeof wanted);
    w.to_module = to_module;
    w.host = host;
    w.port = port;
    w.since = clock_now();
    resolver_lookup(host.c_str());
}

void link_request_poll() {
    Engine &e = E();
    for (int idx = 0; idx < 3; ++idx) {
        link_wait &w = e.link_waits[idx];
        if (!w.waiting || resolver_pending(w.host.c_str())) continue;
        in_addr ip{};
        if (!known_ipv4(w.host.c_str(), ip)) {
            fail(idx);
            continue;
        }
        w.waiting = false;
        if (!still_claimed(e.to_remote_g2[idx], w, static_cast<char>('A' + idx))) continue;
        send_first(idx, w.call, w.to_module, w.host, w.port, ip);
    }
}

void link_request_expire(time_t now) {
    Engine &e = E();
    for (int idx = 0; idx < 3; ++idx) {
        const link_wait &w = e.link_waits[idx];
        if (w.waiting && now - w.since >= LINK_RESOLVE_SECONDS) fail(idx);
    }
}

void link_request_cancel_all() {
    Engine &e = E();
    for (int idx = 0; idx < 3; ++idx) {
        link_wait &w = e.link_waits[idx];
        if (!w.waiting) continue;
        w.waiting = false;
        if (still_claimed(e.to_remote_g2[idx], w, static_cast<char>('A' + idx))) clear_link(e.to_remote_g2[idx]);
    }
}
