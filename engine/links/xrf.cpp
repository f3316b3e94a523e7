// SPDX-License-Identifier: GPL-2.0-or-later
#include "links/xrf.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/access_list.h"
#include "core/config.h"
#include "core/frames.h"
#include "core/gwys.h"
#include "core/log.h"
#include "core/log_limit.h"
#include "core/net.h"
#include "core/resolve.h"
#include "core/state.h"
#include "links/dongles.h"
#include "links/link_record.h"
#include "links/relay.h"
#include "links/xrf_decode.h"

namespace {

// Whether the sender is the listed system: one of its host's known addresses, at the XRF
// port it is listed at and will be linked at. A datagram never starts a lookup: anyone could
// send one, and the list's names are kept resolved.
bool listed_host_matches(const char *call, const peer_addr &from) {
    auto it = E().gwy_list.find(call);
    if (it == E().gwy_list.end()) return false;
    const gateway_entry &g = it->second;
    return g.proto == link_proto::xrf && from.port == g.port && known_host_has(g.host.c_str(), from);
}

// Answers a link request with "ACK" or "NAK": its bytes 0-9 echoed.
void send_reply(const datagram &d, const char *word, const peer_addr &to) {
    unsigned char reply[XRF_REPLY_LEN];
    std::memcpy(reply, d.bytes, XRF_REPLY_WORD);
    std::memcpy(reply + XRF_REPLY_WORD, word, 3);
    reply[XRF_REPLY_WORD + 3] = 0;
    send_to(d.socket, reply, sizeof reply, to, d.local);
}

// A control request of ours: OWNER, the two modules, NUL.
void send_request(const link_record &r, char to_module) {
    unsigned char req[XRF_REQUEST_LEN];
    std::memcpy(req, cfg().OWNER, 8);
    req[XRF_FROM_MOD] = static_cast<unsigned char>(r.local_module);
    req[XRF_TO_MOD] = static_cast<unsigned char>(to_module);
    req[10] = 0;
    const int sock = link_socket(link_proto::xrf, r.remote_addr);
    for (int i = 0; i < 5; ++i) send_to(sock, req, sizeof req, r.remote_addr, r.local_addr);
}

// The handlers get the datagram and what it said, s.
void handle_keepalive(const datagram &d, const xrf_control &s) {
    bool matched = false;
    for (link_record &r : all_links()) {
        if (!link_matches(r, link_proto::xrf, d.from)) continue;
        matched = true;
        if (!r.connected) log_line("Connected from: %s\n", s.call);
        link_confirm(r);
        link_refresh(r);
        link_heard_at(r, d.local);
    }
    if (matched) return;
    if (link_at_host(link_proto::xrf, d.from)) return;

    if (dongle_user *in = dongle_at(d.from)) {
        // The dongle may have changed its port.
        if (in->kind == dongle_kind::xrf) dongle_refresh(*in, d);
        return;
    }

    // A keepalive from a stranger: a DONGLE-x user registering.
    char ip[PEER_TEXT_MAX];
    peer_host_text(d.from, ip);
    if (E().gwy_list.count(s.call)) {
        if (log_line_limited(d.from, "Call %s, %s is a broken link and you should re-issue a link command\n", s.call,
                            ip)) {
            log_line("...or let the link expire\n");
            log_line("...or it is trying to connect as a user but it is listed in %s\n", gwys_file_name());
        }
        return;
    }
    // XRF has no refusal to send a dongle: one refused simply gets no keepalives.
    (void)dongle_admit(d, s.call, dongle_kind::xrf);
}

void handle_reply(const datagram &d, const xrf_control &s) {
    for (link_record &r : all_links()) {
        if (!link_matches(r, link_proto::xrf, d.from) || s.our_module != r.local_module) continue;
        if (s.kind == xrf_kind::ack) {
            if (r.connected) continue;
            log_line("Connected from: [%s] %c\n", r.remote_call, r.remote_module);
            link_confirm(r);
        } else {
            link_end(r, link_end_reason::rejected);
        }
    }
}

// A link or unlink request; the log shows its first ten bytes as they came.
void handle_request(const datagram &d, const xrf_control &s) {
    const char *text = reinterpret_cast<const char *>(d.bytes);
    char ip[PEER_TEXT_MAX];
    peer_host_text(d.from, ip);

    // Stage 1: links this sender already holds with that remote module.
    for (int i = 0; i < 3; ++i) {
        link_record &r = L().modules[i].link;
        if (!link_matches(r, link_proto::xrf, d.from) || r.remote_module != s.their_module) continue;
        if (s.kind == xrf_kind::unlink) {
            log_line("Received: %.*s\n", 10, text);
            link_end(r, link_end_reason::remote_unlinked);
        } else if (s.our_module == 'A' + i && call_cut(r.remote_call) == call_cut(s.call)) {
            // Linked again under the name it has: a link keeps the name it was made with.
            log_line("Received: %.*s\n", 10, text);
            static const unsigned char none[2] = {0, 0};
            link_feed(r, none);
            log_line("Module %c to [%s] %c linked\n", s.our_module, r.remote_call, s.their_module);
            send_reply(d, "ACK", r.remote_addr);
            link_refresh(r);
            link_confirm(r);
        }
    }

    // Stage 2: a listed system linking itself to a free module.
    const int idx = module_index(s.our_module);
    if (!E().gwy_list.count(s.call)) {
        log_line_limited(d.from, "Incoming link from %s,%s but not found in %s\n", s.call, ip, gwys_file_name());
        return;
    }
    if (matches_callsign_pattern(s.call)) {
        log_line_limited(d.from, "Invalid repeater %s,%s requesting to link\n", s.call, ip);
        return;
    }
    if (idx < 0) return;
    // A callsign proves nothing by itself: only the address of the listed host may link
    // in, or hear a refusal.
    if (!listed_host_matches(s.call, d.from)) {
        log_line_limited(d.from, "Incoming link from %s,%s but not from its host in %s\n", s.call, ip, gwys_file_name());
        return;
    }
    const peer_addr at_xrf_port = with_port(d.from, cfg().RMT_XRF_PORT);
    if (!access_allows(s.call, 8, &d.from)) {
        log_line_limited(d.from, "Incoming link from %s,%s denied by the access list\n", s.call, ip);
        send_reply(d, "NAK", at_xrf_port);
        return;
    }
    const link_record &held = link_of(idx);
    if (held.remote_module != ' ') {
        if (!same_host(held.remote_addr, d.from)) send_reply(d, "NAK", at_xrf_port);
        return;
    }
    if (module_index(s.their_module) < 0) return;

    dongle_remove(d.from, dongle_end::repeater, s.call);

    link_record &r =
        link_claim(idx, s.call, s.their_module, link_proto::xrf, at_xrf_port, asked_by(link_cause::remote), d.local);
    log_line("Received: %.*s\n", 10, text);
    log_line("Module %c to [%s] %c linked\n", r.local_module, r.remote_call, r.remote_module);
    link_confirm(r);
    send_reply(d, "ACK", r.remote_addr);
}

}  // namespace

void xrf_link_request(link_record &r, const char *host) {
    log_line("sending link request from mod %c to link with: [%s] mod %c [%s]\n", r.local_module, r.remote_call,
            r.remote_module, host);
    send_request(r, r.remote_module);
}

void xrf_send_unlink(link_record &r) { send_request(r, ' '); }

void xrf_receive(const datagram &d) {
    xrf_control s;
    if (xrf_decode(d.bytes, d.length, s)) {
        switch (s.kind) {
        case xrf_kind::keepalive: handle_keepalive(d, s); break;
        case xrf_kind::ack:
        case xrf_kind::nak: handle_reply(d, s); break;
        case xrf_kind::link:
        case xrf_kind::unlink: handle_request(d, s); break;
        }
        return;
    }
    if (is_xrf_stream_frame(d.bytes, d.length))
        relay_stream_frame(link_proto::xrf, d.from, d.bytes, d.length, d.length);
}
