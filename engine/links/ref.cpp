#include "links/ref.h"

#include <cstring>

#include "core/clock.h"
#include "core/config.h"
#include "core/frames.h"
#include "core/log.h"
#include "core/log_limit.h"
#include "core/net.h"
#include "core/state.h"
#include "links/dongles.h"
#include "links/link_record.h"
#include "links/ref_status.h"
#include "links/relay.h"

namespace {

constexpr int REF_CONTROL_LEN = 5;
constexpr int REF_REPLY_LEN = 8;
constexpr int REF_NOTICE_LEN = 24;
constexpr int REF_LOGIN_LEN = 28;
constexpr int REF_KEEPALIVE_LEN = 3;
constexpr int REF_STATUS_LEN = 4;

const unsigned char REF_CONNECT[5] = {0x05, 0x00, 0x18, 0x00, 0x01};
const unsigned char REF_DISCONNECT[5] = {0x05, 0x00, 0x18, 0x00, 0x00};
const unsigned char REF_ACK[3] = {0x03, 0x60, 0x00};
const unsigned char REPLY_HEAD[4] = {0x08, 0xC0, 0x04, 0x00};
const unsigned char NOTICE_HEAD[4] = {0x18, 0xC0, 0x03, 0x00};
const unsigned char LOGIN_HEAD[4] = {0x1C, 0xC0, 0x04, 0x00};

// Offsets inside the login and the update notice.
constexpr int REF_CALL = 4;
constexpr int REF_RPTR = 12;
constexpr int REF_DV = 20;
constexpr int REF_WORD = 4;

bool is(const datagram &d, const unsigned char *want, int want_len) {
    return d.length >= want_len && std::memcmp(d.bytes, want, want_len) == 0;
}

bool ref_link(const link_record &r, const peer_addr &from) { return link_matches(r, link_proto::ref, from); }

int ref_socket(const peer_addr &to) { return link_socket(link_proto::ref, to); }

// Whether a REF link has the sender's address, at whatever port: no dongle user there.
bool ref_link_address(const peer_addr &from) {
    for (const link_record &r : all_links())
        if (link_in_use(r) && r.proto == link_proto::ref && same_host(r.remote_addr, from)) return true;
    return false;
}

// A login reply to a dongle: 08 C0 04 00 and the four letters.
void send_login_reply(const datagram &d, const char *word) {
    unsigned char reply[REF_REPLY_LEN];
    std::memcpy(reply, REPLY_HEAD, 4);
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
    std::memcpy(q, LOGIN_HEAD, 4);
    std::memcpy(q + REF_CALL, c.LOGIN_CALL, strnlen(c.LOGIN_CALL, 8));
    // Trailing spaces leave as zero bytes.
    for (int i = REF_CALL + 7; i >= REF_CALL && q[i] == ' '; --i) q[i] = 0;
    std::memcpy(q + REF_DV, "DV01", 4);
    std::memcpy(q + REF_DV + 4, "9999", 4);
    send_to(ref_socket(r.remote_addr), q, sizeof q, r.remote_addr, r.local_addr);
}

void logged_in(link_record &r) {
    log_line("Login OK to call %s mod %c\n", r.remote_call, r.remote_module);
    link_refresh(r);
    link_confirm(r);
}

void login_reply(link_record &r, const unsigned char *b) {
    const unsigned char *w = b + REF_WORD;
    if (w[0] == 'O' && w[1] == 'K' && w[2] == 'R') {
        if (!r.connected) logged_in(r);
        return;
    }
    if (std::memcmp(w, "FAIL", 4) == 0)
        link_end(r, link_end_reason::login_failed);
    else if (std::memcmp(w, "BUSY", 4) == 0)
        link_end(r, link_end_reason::busy);
}

void update_notice(link_record &r, const unsigned char *b) {
    link_refresh(r);
    char call[9], rptr[9];
    std::memcpy(call, b + REF_CALL, 8);
    call[8] = '\0';
    std::memcpy(rptr, b + REF_RPTR, 8);
    rptr[8] = '\0';
    log_line("Update: call=%s, rptr=%s\n", call, rptr);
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
        log_line("Call %s disconnected\n", in->call);
        dongle_remove(d.from, "remote");
        known = true;
    }
    if (known) reply_to(d, REF_DISCONNECT, sizeof REF_DISCONNECT);
}

// Replies of REF systems we link to, from the address and port they are linked at.
void link_replies(const datagram &d) {
    const unsigned char *b = d.bytes;
    bool from_link = false;
    for (link_record &r : all_links()) {
        if (!ref_link(r, d.from)) continue;
        if (d.length == REF_CONTROL_LEN && is(d, REF_CONNECT, 5)) {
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

    if (d.length == REF_REPLY_LEN && is(d, REPLY_HEAD, 4)) {
        for (link_record &r : all_links())
            if (ref_link(r, d.from)) login_reply(r, b);
    } else if (d.length == REF_NOTICE_LEN && is(d, NOTICE_HEAD, 4)) {
        for (link_record &r : all_links())
            if (ref_link(r, d.from)) update_notice(r, b);
    } else if (d.length == REF_KEEPALIVE_LEN) {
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
    if (dongles_full(d.from)) {
        log_line_limited(d.from, "Inbound DONGLE-p connection from %s but over the MAX_DONGLES limit of %d\n", sender,
                        static_cast<int>(L().dongle_users.size()));
        return;
    }
    // Only echoed: the user is registered by its login.
    reply_to(d, REF_CONNECT, sizeof REF_CONNECT);
}

void dongle_login(const datagram &d, const char *sender) {
    const config &c = cfg();
    const unsigned char *b = d.bytes;
    char call[9];
    std::memcpy(call, b + REF_CALL, 8);
    call[8] = '\0';
    // Zero padding becomes space padding; the first character stays as sent.
    for (int i = 7; i >= 1 && call[i] == '\0'; --i) call[i] = ' ';

    log_line_limited(d.from, "Inbound DONGLE-p CALL=%s, ip=%s, DV=%.8s\n", call, sender,
                    reinterpret_cast<const char *>(b + REF_DV));
    if (dongles_full(d.from)) {
        log_line_limited(d.from, "Inbound DONGLE-p connection from %s but over the MAX_DONGLES limit of %d\n", sender,
                        static_cast<int>(L().dongle_users.size()));
        return;
    }
    if (c.ONLY_ADMIN_LOGIN && !c.admin.count(call)) {
        log_line_limited(d.from, "Incoming call [%s] from %s not an ADMIN\n", call, sender);
        return;
    }
    if (!matches_callsign_pattern(call) || std::memcmp(call, c.OWNER, 8) == 0) {
        log_line_limited(d.from, "Invalid dongle callsign: CALL=%s,ip=%s\n", call, sender);
        send_login_reply(d, "FAIL");
        return;
    }
    if (!dongle_admit(d, call, dongle_kind::ref)) {
        send_login_reply(d, "FAIL");
        return;
    }
    send_login_reply(d, "OKRW");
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
    if (d.length == REF_STATUS_LEN) ref_status_request(d);
    if (d.length == REF_CONTROL_LEN && is(d, REF_DISCONNECT, 5)) disconnect_request(d);

    const bool from_link = ref_link_address(d.from);
    link_replies(d);

    dongle_user *in = dongle_at(d.from);
    if (in && in->kind == dongle_kind::ref) {
        // The dongle may have changed its port; a status request does not move it, as its
        // replies go only to the port the user is known at.
        if (d.length != REF_STATUS_LEN)
            dongle_refresh(*in, d);
        else
            in->countdown = LINK_COUNTDOWN;
    } else if (!from_link) {
        char sender[PEER_TEXT_MAX];
        peer_host_text(d.from, sender);
        if (d.length == REF_CONTROL_LEN && is(d, REF_CONNECT, 5))
            dongle_connect(d, sender);
        else if (d.length == REF_LOGIN_LEN && is(d, LOGIN_HEAD, 4))
            dongle_login(d, sender);
    }

    if ((d.length == REF_HEADER_LEN || d.length == REF_VOICE_LEN || d.length == REF_VOICE_LONG_LEN) &&
        is_ref_stream_frame(d.bytes, d.length)) {
        const int dsvt_len = d.length == REF_HEADER_LEN ? DSVT_HEADER_LEN : DSVT_VOICE_LEN;
        relay_stream_frame(link_proto::ref, d.from, d.bytes + REF_DSVT, dsvt_len, d.length);
    }
}
