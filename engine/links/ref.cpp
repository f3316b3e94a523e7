#include "links/ref.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "core/announce_request.h"
#include "core/frames.h"
#include "core/log.h"
#include "core/log_limit.h"
#include "core/net.h"
#include "core/state.h"
#include "links/ref_status.h"
#include "links/relay.h"

namespace {

constexpr int REF_MAX_READ = 100;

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

bool is(const unsigned char *b, int len, const unsigned char *want, int want_len) {
    return len >= want_len && std::memcmp(b, want, want_len) == 0;
}

bool ref_link(const link_record &r, const sockaddr_in &from) { return link_matches(r, link_proto::ref, from); }

// Whether a REF link has the sender's address, at whatever port: no dongle user there.
bool ref_link_address(const sockaddr_in &from) {
    for (const link_record &r : E().to_remote_g2)
        if (link_in_use(r) && r.proto == link_proto::ref && same_ip(r.remote_addr, from)) return true;
    return false;
}

// A login reply to a dongle: 08 C0 04 00 and the four letters.
void send_login_reply(const char *word, const sockaddr_in &to) {
    unsigned char reply[REF_REPLY_LEN];
    std::memcpy(reply, REPLY_HEAD, 4);
    std::memcpy(reply + REF_WORD, word, 4);
    send_to(E().ref_g2_sock, reply, sizeof reply, to);
}

void send_login(const link_record &r) {
    Engine &e = E();
    unsigned char *q = e.queryCommand;
    traceit("Connected to call %s\n", r.remote_call);
    std::memset(q, 0, REF_LOGIN_LEN);
    std::memcpy(q, LOGIN_HEAD, 4);
    std::memcpy(q + REF_CALL, e.LOGIN_CALL, strnlen(e.LOGIN_CALL, 8));
    // Trailing spaces leave as zero bytes.
    for (int i = REF_CALL + 7; i >= REF_CALL && q[i] == ' '; --i) q[i] = 0;
    std::memcpy(q + REF_DV, "DV01", 4);
    std::memcpy(q + REF_DV + 4, "9999", 4);
    send_to(e.ref_g2_sock, q, REF_LOGIN_LEN, r.remote_addr);
}

void logged_in(link_record &r) {
    r.connected = 1;
    r.countdown = LINK_COUNTDOWN;
    traceit("Login OK to call %s mod %c\n", r.remote_call, r.remote_module);
    status_changed();
    announce_linked(r);
}

void login_reply(link_record &r, const unsigned char *b) {
    const unsigned char *w = b + REF_WORD;
    if (w[0] == 'O' && w[1] == 'K' && w[2] == 'R') {
        if (!r.connected) logged_in(r);
        return;
    }
    const bool fail = std::memcmp(w, "FAIL", 4) == 0;
    if (!fail && std::memcmp(w, "BUSY", 4) != 0) return;
    if (fail)
        traceit("Login failed to call %s mod %c\n", r.remote_call, r.remote_module);
    else
        traceit("Busy or unknown status from call %s mod %c\n", r.remote_call, r.remote_module);
    announce("%c_failed_linked.dat_FAILED_TO_LINK", r.local_module);
    const bool was_listed = r.connected != 0;
    clear_link(r);
    // A confirmed link was in the status file; a waiting one only in the status JSON.
    if (was_listed)
        status_changed();
    else
        json_changed();
}

void update_notice(link_record &r, const unsigned char *b) {
    Engine &e = E();
    r.countdown = LINK_COUNTDOWN;
    std::memcpy(e.name1, b + REF_CALL, 8);
    e.name1[8] = '\0';
    std::memcpy(e.name2, b + REF_RPTR, 8);
    e.name2[8] = '\0';
    traceit("Update: call=%s, rptr=%s\n", e.name1, e.name2);
}

// From a REF link or a DONGLE-p user: echoed, and they are gone. Anyone else has nothing
// to disconnect and gets nothing.
void disconnect_request(const char *sender) {
    Engine &e = E();
    bool known = false, shown = false, waiting = false;
    for (link_record &r : e.to_remote_g2) {
        if (!ref_link(r, e.fromDst4)) continue;
        traceit("Call %s disconnected\n", r.remote_call);
        known = true;
        if (r.connected)
            shown = true;
        else
            waiting = true;
        clear_link(r);
    }
    auto it = e.inbound_list.find(sender);
    if (it != e.inbound_list.end() && it->second->client == 'p') {
        traceit("Call %s disconnected\n", it->second->call);
        e.inbound_list.erase(it);
        known = shown = true;
    }
    if (!known) return;
    send_to(e.ref_g2_sock, REF_DISCONNECT, sizeof REF_DISCONNECT, e.fromDst4);
    if (shown)
        status_changed();
    else if (waiting)
        json_changed();
}

// Replies of REF systems we link to, from the address and port they are linked at.
void link_replies(const unsigned char *b, int len) {
    Engine &e = E();
    bool from_link = false;
    for (link_record &r : e.to_remote_g2) {
        if (!ref_link(r, e.fromDst4)) continue;
        from_link = true;
        if (len == REF_CONTROL_LEN && is(b, len, REF_CONNECT, 5)) {
            // Records sharing the system share its one connection and its one login.
            send_login(r);
            break;
        }
    }
    if (!from_link) return;

    if (len == REF_REPLY_LEN && is(b, len, REPLY_HEAD, 4)) {
        for (link_record &r : e.to_remote_g2)
            if (ref_link(r, e.fromDst4)) login_reply(r, b);
    } else if (len == REF_NOTICE_LEN && is(b, len, NOTICE_HEAD, 4)) {
        for (link_record &r : e.to_remote_g2)
            if (ref_link(r, e.fromDst4)) update_notice(r, b);
    } else if (len == REF_KEEPALIVE_LEN) {
        bool answered = false;
        for (link_record &r : e.to_remote_g2) {
            if (!ref_link(r, e.fromDst4)) continue;
            r.countdown = LINK_COUNTDOWN;
            if (!answered) send_to(e.ref_g2_sock, REF_ACK, sizeof REF_ACK, r.remote_addr);
            answered = true;
        }
    }
}

void dongle_connect(const char *sender) {
    Engine &e = E();
    if (dongles_full()) {
        traceit_limited(sender, "Inbound DONGLE-p connection from %s but over the MAX_DONGLES limit of %d\n", sender,
                        static_cast<int>(e.inbound_list.size()));
        return;
    }
    // Only echoed: the user is registered by its login.
    send_to(e.ref_g2_sock, REF_CONNECT, sizeof REF_CONNECT, e.fromDst4);
}

void dongle_login(const unsigned char *b, const char *sender) {
    Engine &e = E();
    char call[9];
    std::memcpy(call, b + REF_CALL, 8);
    call[8] = '\0';
    // Zero padding becomes space padding; the first character stays as sent.
    for (int i = 7; i >= 1 && call[i] == '\0'; --i) call[i] = ' ';

    traceit_limited(sender, "Inbound DONGLE-p CALL=%s, ip=%s, DV=%.8s\n", call, sender,
                    reinterpret_cast<const char *>(b + REF_DV));
    if (dongles_full()) {
        traceit_limited(sender, "Inbound DONGLE-p connection from %s but over the MAX_DONGLES limit of %d\n", sender,
                        static_cast<int>(e.inbound_list.size()));
        return;
    }
    if (e.ONLY_ADMIN_LOGIN && !e.admin.count(call)) {
        traceit_limited(sender, "Incoming call [%s] from %s not an ADMIN\n", call, sender);
        return;
    }
    if (!irc_matches(call) || std::memcmp(call, e.OWNER, 8) == 0) {
        traceit_limited(sender, "Invalid dongle callsign: CALL=%s,ip=%s\n", call, sender);
        send_login_reply("FAIL", e.fromDst4);
        return;
    }
    std::unique_ptr<inbound> rec(new (std::nothrow) inbound());
    if (!rec) {
        traceit("malloc() failed for call=%s,ip=%s\n", call, sender);
        send_login_reply("FAIL", e.fromDst4);
        return;
    }
    std::memcpy(rec->call, call, sizeof rec->call);
    rec->addr = e.fromDst4;
    rec->countdown = LINK_COUNTDOWN;
    rec->client = 'p';
    rec->mod = ' ';
    if (!e.inbound_list.try_emplace(sender, std::move(rec)).second) {
        traceit_limited(sender, "failed to add CALL=%s,ip=%s\n", call, sender);
        send_login_reply("FAIL", e.fromDst4);
        return;
    }
    traceit("new CALL=%s, DONGLE-p, ip=%s, users=%d\n", call, sender, static_cast<int>(e.inbound_list.size()));
    send_login_reply("OKRW", e.fromDst4);
    status_changed();
}

}  // namespace

void ref_link_request(link_record &r, const char *host) {
    Engine &e = E();
    // A REF system is connected once; further modules ride on that connection. Once it is
    // logged in, no second login reply will come: the new module is linked at once.
    for (const link_record &o : e.to_remote_g2) {
        if (&o == &r || !ref_link(o, r.remote_addr) || std::strcmp(o.remote_call, r.remote_call) != 0) continue;
        if (o.connected) logged_in(r);
        return;
    }
    traceit("sending link command from mod %c to: [%s] mod %c [%s]\n", r.local_module, r.remote_call, r.remote_module,
            host);
    std::memcpy(e.queryCommand, REF_CONNECT, sizeof REF_CONNECT);
    send_to(e.ref_g2_sock, e.queryCommand, sizeof REF_CONNECT, r.remote_addr);
}

void ref_send_disconnect(const sockaddr_in &to) { send_to(E().ref_g2_sock, REF_DISCONNECT, sizeof REF_DISCONNECT, to); }

void ref_send_ack(const sockaddr_in &to) { send_to(E().ref_g2_sock, REF_ACK, sizeof REF_ACK, to); }

void ref_stream_frame(int len, const char *sender) {
    Engine &e = E();
    if (!is_ref_stream_frame(e.readBuffer2, len)) return;
    const int dsvt_len = len == REF_HEADER_LEN ? DSVT_HEADER_LEN : DSVT_VOICE_LEN;
    relay_stream_frame(link_proto::ref, e.readBuffer2 + REF_DSVT, dsvt_len, len, sender);
}

void ref_receive() {
    Engine &e = E();
    socklen_t fl = sizeof e.fromDst4;
    // Longer datagrams arrive cut to REF_MAX_READ bytes, a length nothing below accepts.
    const ssize_t got = recvfrom(e.ref_g2_sock, e.readBuffer2, REF_MAX_READ, 0,
                                 reinterpret_cast<sockaddr *>(&e.fromDst4), &fl);
    if (got < 0) receive_failed("the REF port", errno);
    if (got < 0 || e.fromDst4.sin_family != AF_INET) return;
    const int len = static_cast<int>(got);
    const unsigned char *b = e.readBuffer2;
    char sender[16];
    ip_text(e.fromDst4, sender);

    if (len == REF_STATUS_LEN) ref_status_request(sender);
    if (len == REF_CONTROL_LEN && is(b, len, REF_DISCONNECT, 5)) disconnect_request(sender);

    const bool from_link = ref_link_address(e.fromDst4);
    link_replies(b, len);

    auto it = e.inbound_list.find(sender);
    if (it != e.inbound_list.end() && it->second->client == 'p') {
        it->second->countdown = LINK_COUNTDOWN;
        // The dongle may have changed its port; a status request does not move it, as its
        // replies go only to the port the user is known at.
        if (len != REF_STATUS_LEN) it->second->addr = e.fromDst4;
    } else if (!from_link) {
        if (len == REF_CONTROL_LEN && is(b, len, REF_CONNECT, 5))
            dongle_connect(sender);
        else if (len == REF_LOGIN_LEN && is(b, len, LOGIN_HEAD, 4))
            dongle_login(b, sender);
    }

    if (len == REF_HEADER_LEN || len == REF_VOICE_LEN || len == REF_VOICE_LONG_LEN) ref_stream_frame(len, sender);
}
