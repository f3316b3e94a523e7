// SPDX-License-Identifier: GPL-2.0-or-later
#include "links/ref.h"

#include <cstring>
#include <string>

#include "core/access_list.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/frames.h"
#include "core/log.h"
#include "core/log_limit.h"
#include "core/net.h"
#include "core/state.h"
#include "links/dongles.h"
#include "links/link_record.h"
#include "links/ref_decode.h"
#include "links/ref_status.h"
#include "links/relay.h"

namespace {

bool ref_link(const link_record &r, const peer_addr &from) { return link_matches(r, link_proto::ref, from); }

int ref_socket(const peer_addr &to) { return link_socket(link_proto::ref, to); }

// A login reply to a dongle: 08 C0 04 00 and the four letters.
void send_login_reply(const datagram &d, const char *word) {
    unsigned char reply[REF_REPLY_LEN];
    std::memcpy(reply, REF_REPLY_HEAD, 4);
    std::memcpy(reply + REF_WORD, word, 4);
    reply_to(d, reply, sizeof reply);
}

void send_connect(const link_record &r) {
    send_to(ref_socket(r.remote_addr), REF_CONNECT, sizeof REF_CONNECT, r.remote_addr, r.local_addr);
}

void send_login(const link_record &r) {
    const config &c = cfg();
    unsigned char q[REF_LOGIN_LEN];
    std::memset(q, 0, sizeof q);
    std::memcpy(q, REF_LOGIN_HEAD, 4);
    // Trailing spaces leave as zero bytes.
    const std::string call = call_cut(c.LOGIN_CALL);
    std::memcpy(q + REF_CALL, call.data(), call.size());
    std::memcpy(q + REF_DV, "DV01", 4);
    std::memcpy(q + REF_DV + 4, "9999", 4);
    send_to(ref_socket(r.remote_addr), q, sizeof q, r.remote_addr, r.local_addr);
}

void logged_in(link_record &r) {
    log_line("Login OK to call %s mod %c\n", r.remote_call, r.remote_module);
    link_refresh(r);
    link_confirm(r);
}

void login_reply(link_record &r, ref_answer answer) {
    switch (answer) {
    case ref_answer::ok:
        if (!r.connected) logged_in(r);
        break;
    case ref_answer::fail: link_end(r, link_end_reason::login_failed); break;
    case ref_answer::busy: link_end(r, link_end_reason::busy); break;
    }
}

void update_notice(link_record &r, const ref_control &c) {
    link_refresh(r);
    log_line("Update: call=%s, rptr=%s\n", c.call, c.rptr);
}

// From a REF link or a DONGLE-p user: echoed, and they are gone. Anyone else has nothing
// to disconnect and gets nothing.
void disconnect_request(const datagram &d) {
    bool known = false;
    for (link_record &r : all_links()) {
        if (!ref_link(r, d.from)) continue;
        known = true;
        link_end(r, link_end_reason::disconnected);
    }
    const dongle_user *in = dongle_at(d.from);
    if (in && in->kind == dongle_kind::ref) {
        dongle_remove(d.from, dongle_end::remote);
        known = true;
    }
    if (known) reply_to(d, REF_DISCONNECT, sizeof REF_DISCONNECT);
}

// Replies of REF systems we link to, from the address and port they are linked at.
void link_replies(const datagram &d, const ref_control &c) {
    bool from_link = false;
    for (link_record &r : all_links()) {
        if (!ref_link(r, d.from)) continue;
        if (c.kind == ref_kind::connect) {
            // Records sharing the system share its one connection and its one login.
            if (!from_link) {
                log_line("Connected to call %s\n", r.remote_call);
                send_login(r);
            }
            r.ref.connect_answered = true;
        }
        from_link = true;
    }
    if (!from_link) return;

    if (c.kind == ref_kind::login_reply) {
        for (link_record &r : all_links())
            if (ref_link(r, d.from)) login_reply(r, c.answer);
    } else if (c.kind == ref_kind::notice) {
        for (link_record &r : all_links())
            if (ref_link(r, d.from)) update_notice(r, c);
    } else if (c.kind == ref_kind::keepalive) {
        bool answered = false;
        for (link_record &r : all_links()) {
            if (!ref_link(r, d.from)) continue;
            link_refresh(r);
            if (!answered) send_to(d.socket, REF_ACK, sizeof REF_ACK, r.remote_addr, r.local_addr);
            answered = true;
        }
    }
}

void dongle_connect(const datagram &d, const char *sender) {
    if (!access_allows_addr(d.from)) {
        log_line_limited(d.from, "Inbound DONGLE-p connection from %s denied by the access list\n", sender);
        return;
    }
    dongle_refusal full;
    if (dongle_no_room(d.from, &full)) {
        log_line_limited(d.from, "Inbound DONGLE-p connection from %s but %s\n", sender, full.text);
        return;
    }
    // Only echoed: the user is registered by its login.
    reply_to(d, REF_CONNECT, sizeof REF_CONNECT);
}

void dongle_login(const datagram &d, const ref_control &login, const char *sender) {
    log_line_limited(d.from, "Inbound DONGLE-p CALL=%s, ip=%s, DV=%s\n", login.call, sender, login.dv);
    send_login_reply(d, dongle_admit(d, login.call, dongle_kind::ref) ? "OKRW" : "FAIL");
}

}  // namespace

void ref_link_request(link_record &r, const char *host) {
    // A REF system is connected once; further modules ride on that connection. Once it is
    // logged in, no second login reply will come: the new module is linked at once.
    for (const link_record &o : all_links()) {
        if (&o == &r || !ref_link(o, r.remote_addr) || std::strcmp(o.remote_call, r.remote_call) != 0) continue;
        if (o.connected) logged_in(r);
        return;
    }
    log_line("sending link command from mod %c to: [%s] mod %c [%s]\n", r.local_module, r.remote_call, r.remote_module,
            host);
    send_connect(r);
    r.ref.retry_ms = clock_ms() + REF_RETRY_MS;
    wake_by(r.ref.retry_ms);
}

void ref_timers() {
    const int64_t now = clock_ms();
    for (link_record &r : all_links()) {
        if (r.proto != link_proto::ref || r.connected || r.ref.retry_ms == 0) continue;
        if (now >= r.ref.retry_ms) {
            // A datagram lost either way leaves the link waiting: the step not answered goes again.
            if (r.ref.connect_answered)
                send_login(r);
            else
                send_connect(r);
            r.ref.retry_ms = now + REF_RETRY_MS;
        }
        wake_by(r.ref.retry_ms);
    }
}

void ref_send_disconnect(const peer_addr &to, const peer_addr &from) {
    send_to(ref_socket(to), REF_DISCONNECT, sizeof REF_DISCONNECT, to, from);
}

void ref_send_ack(const peer_addr &to, const peer_addr &from) {
    send_to(ref_socket(to), REF_ACK, sizeof REF_ACK, to, from);
}

void ref_receive(const datagram &d) {
    ref_control c;
    const bool control = ref_decode(d.bytes, d.length, c);
    if (control && c.kind == ref_kind::status) ref_status_request(d, c.item);
    if (control && c.kind == ref_kind::disconnect) disconnect_request(d);

    // No dongle user at a REF link's address.
    const bool from_link = link_at_host(link_proto::ref, d.from);
    if (control) link_replies(d, c);

    dongle_user *in = dongle_at(d.from);
    if (in && in->kind == dongle_kind::ref) {
        // The dongle may have changed its port; a status request does not move it, as its
        // replies go only to the port the user is known at.
        if (d.length != REF_STATUS_LEN)
            dongle_refresh(*in, d);
        else
            dongle_refresh(*in);
    } else if (!from_link && control && (c.kind == ref_kind::connect || c.kind == ref_kind::login)) {
        char sender[PEER_TEXT_MAX];
        peer_host_text(d.from, sender);
        if (c.kind == ref_kind::connect)
            dongle_connect(d, sender);
        else
            dongle_login(d, c, sender);
    }

    if ((d.length == REF_HEADER_LEN || d.length == REF_VOICE_LEN || d.length == REF_VOICE_LONG_LEN) &&
        is_ref_stream_frame(d.bytes, d.length)) {
        const int dsvt_len = d.length == REF_HEADER_LEN ? DSVT_HEADER_LEN : DSVT_VOICE_LEN;
        relay_stream_frame(link_proto::ref, d.from, d.bytes + REF_DSVT, dsvt_len, d.length);
    }
}
