#include "links/xrf.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/announce_request.h"
#include "core/frames.h"
#include "core/log.h"
#include "core/log_limit.h"
#include "core/net.h"
#include "core/resolve.h"
#include "links/relay.h"

namespace {

// Whether the sender is the listed system: one of its host's known addresses, at the XRF
// port it is listed at and will be linked at. A datagram never starts a lookup: anyone could
// send one, and the list's names are kept resolved.
bool listed_host_matches(const char *call, const sockaddr_in &from) {
    auto it = E().gwy_list.find(call);
    if (it == E().gwy_list.end()) return false;
    const size_t sp = it->second.find(' ');
    const std::string host = it->second.substr(0, sp);
    const long port = sp == std::string::npos ? 0 : std::strtol(it->second.c_str() + sp + 1, nullptr, 10);
    return !host.empty() && listed_protocol(port) == link_proto::xrf && port_of(from) == port &&
           known_host_has(host.c_str(), from.sin_addr);
}

constexpr int XRF_KEEPALIVE_LEN = 9;
constexpr int XRF_REQUEST_LEN = 11;
constexpr int XRF_REPLY_LEN = 14;
constexpr int XRF_MAX_READ = 100;

// Offsets inside the control datagrams.
constexpr int XRF_FROM_MOD = 8;
constexpr int XRF_TO_MOD = 9;
constexpr int XRF_REPLY_WORD = 10;

// Who sent the datagram being handled: its address text and its callsign.
struct sender_info {
    char ip[16];
    char call[9];
};

// Answers the request in readBuffer2 with "ACK" or "NAK" (bytes 0-9 echoed).
void send_reply(const char *word, const sockaddr_in &to) {
    Engine &e = E();
    std::memcpy(e.readBuffer2 + XRF_REPLY_WORD, word, 3);
    e.readBuffer2[XRF_REPLY_WORD + 3] = 0;
    send_to(e.xrf_g2_sock, e.readBuffer2, XRF_REPLY_LEN, to);
}

sockaddr_in at_xrf_port(const sockaddr_in &from) {
    sockaddr_in a = from;
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(E().RMT_XRF_PORT));
    return a;
}

void set_remote_call(link_record &r, const char *call) {
    std::memset(r.remote_call, 0, sizeof r.remote_call);
    std::memcpy(r.remote_call, call, strnlen(call, 8));
}

// Whether the callsign names the link's remote; spaces or zero bytes may pad either.
bool is_remote_call(const link_record &r, const char *call) {
    for (int i = 0; i < 8; ++i) {
        const char a = r.remote_call[i] ? r.remote_call[i] : ' ';
        const char b = i < static_cast<int>(strnlen(call, 8)) ? call[i] : ' ';
        if (a != b) return false;
    }
    return true;
}

// A cleared link leaves the status file if it was confirmed, else only the status JSON.
void link_gone(bool was_connected) {
    if (was_connected)
        status_changed();
    else
        json_changed();
}

void handle_keepalive(const sender_info &s) {
    Engine &e = E();
    bool matched = false;
    for (link_record &r : e.to_remote_g2) {
        if (!link_matches(r, link_proto::xrf, e.fromDst4)) continue;
        matched = true;
        if (!r.connected) {
            r.connected = 1;
            traceit("Connected from: %.*s\n", 8, reinterpret_cast<const char *>(e.readBuffer2));
            status_changed();
            announce_linked(r);
        }
        r.countdown = LINK_COUNTDOWN;
    }
    if (matched) return;
    // Another port of a linked system is neither that link nor a dongle user.
    for (const link_record &r : e.to_remote_g2)
        if (link_in_use(r) && r.proto == link_proto::xrf && same_ip(r.remote_addr, e.fromDst4)) return;

    auto it = e.inbound_list.find(s.ip);
    if (it != e.inbound_list.end()) {
        inbound &in = *it->second;
        if (in.client == 'x') {
            in.countdown = LINK_COUNTDOWN;
            in.addr = e.fromDst4;  // the dongle may have changed its port
        }
        return;
    }

    // A keepalive from a stranger: a DONGLE-x user registering.
    if (e.gwy_list.count(s.call)) {
        if (traceit_limited(s.ip, "Call %s, %s is a broken link and you should re-issue a link command\n", s.call,
                            s.ip)) {
            traceit("...or let the link expire\n");
            traceit("...or it is trying to connect as a user but it is listed in gwys.txt\n");
        }
        return;
    }
    if (dongles_full()) {
        traceit_limited(s.ip, "CALL=%s,ip=%s new dongle connection over the MAX_DONGLES limit of %d\n", s.call, s.ip,
                        static_cast<int>(e.inbound_list.size()));
        return;
    }
    if (!irc_matches(s.call) || std::memcmp(s.call, e.OWNER, 8) == 0) {
        traceit_limited(s.ip, "Invalid dongle callsign: CALL=%s,ip=%s\n", s.call, s.ip);
        return;
    }
    if (e.ONLY_ADMIN_LOGIN && !e.admin.count(s.call)) {
        traceit_limited(s.ip, "Incoming call [%s] from %s not an ADMIN\n", s.call, s.ip);
        return;
    }

    std::unique_ptr<inbound> rec(new (std::nothrow) inbound());
    if (!rec) {
        traceit("malloc() failed for call=%s,ip=%s\n", s.call, s.ip);
        return;
    }
    std::memcpy(rec->call, s.call, sizeof rec->call);
    rec->addr = e.fromDst4;
    rec->countdown = LINK_COUNTDOWN;
    rec->client = 'x';
    rec->mod = ' ';
    if (!e.inbound_list.try_emplace(s.ip, std::move(rec)).second) {
        traceit_limited(s.ip, "failed to add CALL=%s,ip=%s\n", s.call, s.ip);
        return;
    }
    traceit("new CALL=%s, DONGLE-x, ip=%s, users=%d\n", s.call, s.ip, static_cast<int>(e.inbound_list.size()));
    status_changed();
}

void handle_reply(const sender_info &) {
    Engine &e = E();
    const unsigned char *b = e.readBuffer2;
    const char mod = static_cast<char>(b[XRF_FROM_MOD]);
    for (link_record &r : e.to_remote_g2) {
        if (!link_matches(r, link_proto::xrf, e.fromDst4) || mod != r.local_module) continue;
        if (std::memcmp(b + XRF_REPLY_WORD, "ACK", 3) == 0) {
            if (r.connected) continue;
            r.connected = 1;
            traceit("Connected from: [%s] %c\n", r.remote_call, r.remote_module);
            status_changed();
            announce_linked(r);
        } else if (std::memcmp(b + XRF_REPLY_WORD, "NAK", 3) == 0) {
            traceit("Link module %c to [%s] %c is rejected\n", r.local_module, r.remote_call, r.remote_module);
            announce("%c_failed_linked.dat_FAILED_TO_LINK", r.local_module);
            const bool was_connected = r.connected != 0;
            clear_link(r);
            link_gone(was_connected);
        }
    }
}

void handle_request(const sender_info &s) {
    Engine &e = E();
    unsigned char *b = e.readBuffer2;
    const char from_mod = static_cast<char>(b[XRF_FROM_MOD]);
    const char to_mod = static_cast<char>(b[XRF_TO_MOD]);
    const char *text = reinterpret_cast<const char *>(b);

    // Stage 1: links this sender already holds with that remote module.
    for (int i = 0; i < 3; ++i) {
        link_record &r = e.to_remote_g2[i];
        if (!link_matches(r, link_proto::xrf, e.fromDst4) || r.remote_module != from_mod) continue;
        if (to_mod == ' ') {
            traceit("Received: %.*s\n", 10, text);
            traceit("Module %c to [%s] %c is unlinked\n", r.local_module, r.remote_call, r.remote_module);
            announce("%c_unlinked.dat_UNLINKED", r.local_module);
            const bool was_connected = r.connected != 0;
            clear_link(r);
            link_gone(was_connected);
        } else if (to_mod == 'A' + i && is_remote_call(r, s.call)) {
            // Linked again under the name it has: a link keeps the name it was made with.
            traceit("Received: %.*s\n", 10, text);
            const bool was_connected = r.connected != 0;
            r.countdown = LINK_COUNTDOWN;
            r.connected = 1;
            r.out_stream_id[0] = r.out_stream_id[1] = 0;
            traceit("Module %c to [%s] %c linked\n", to_mod, r.remote_call, from_mod);
            send_reply("ACK", r.remote_addr);
            if (r.local_module != to_mod) {
                r.local_module = to_mod;
                announce_linked(r);
                status_changed();
            }
            if (!was_connected) status_changed();
        }
    }

    // Stage 2: a listed system linking itself to a free module.
    const int idx = module_index(to_mod);
    if (!e.gwy_list.count(s.call)) {
        traceit_limited(s.ip, "Incoming link from %s,%s but not found in gwys.txt\n", s.call, s.ip);
        return;
    }
    if (irc_matches(s.call)) {
        traceit_limited(s.ip, "Invalid repeater %s,%s requesting to link\n", s.call, s.ip);
        return;
    }
    if (idx < 0) return;
    // A callsign proves nothing by itself: only the address of the listed host may link
    // in, or hear a refusal.
    if (!listed_host_matches(s.call, e.fromDst4)) {
        traceit_limited(s.ip, "Incoming link from %s,%s but not from its host in gwys.txt\n", s.call, s.ip);
        return;
    }
    link_record &r = e.to_remote_g2[idx];
    if (r.remote_module != ' ') {
        if (!same_ip(r.remote_addr, e.fromDst4)) send_reply("NAK", at_xrf_port(e.fromDst4));
        return;
    }
    if (module_index(from_mod) < 0) return;

    auto it = e.inbound_list.find(s.ip);
    if (it != e.inbound_list.end()) {
        traceit("%s,%s is linking as a repeater, removing from dongle list: %s,%s\n", s.call, s.ip, it->second->call,
                it->first.c_str());
        e.inbound_list.erase(it);
    }

    clear_link(r);
    set_remote_call(r, s.call);
    r.remote_addr = at_xrf_port(e.fromDst4);
    r.proto = link_proto::xrf;
    r.countdown = LINK_COUNTDOWN;
    r.remote_module = from_mod;
    r.connected = 1;
    r.local_module = to_mod;
    status_changed();
    traceit("Received: %.*s\n", 10, text);
    traceit("Module %c to [%s] %c linked\n", r.local_module, r.remote_call, r.remote_module);
    announce_linked(r);
    send_reply("ACK", r.remote_addr);
}

}  // namespace

void xrf_link_request(const link_record &r, const char *host) {
    Engine &e = E();
    unsigned char req[11];
    std::memcpy(req, e.OWNER, 8);
    req[8] = static_cast<unsigned char>(r.local_module);
    req[9] = static_cast<unsigned char>(r.remote_module);
    req[10] = 0;
    traceit("sending link request from mod %c to link with: [%s] mod %c [%s]\n", r.local_module, r.remote_call,
            r.remote_module, host);
    for (int i = 0; i < 5; ++i) send_to(e.xrf_g2_sock, req, sizeof req, r.remote_addr);
}

void xrf_send_unlink(const link_record &r) {
    Engine &e = E();
    unsigned char req[11];
    std::memcpy(req, e.OWNER, 8);
    req[8] = static_cast<unsigned char>(r.local_module);
    req[9] = ' ';
    req[10] = 0;
    for (int i = 0; i < 5; ++i) send_to(e.xrf_g2_sock, req, sizeof req, r.remote_addr);
}

void xrf_stream_frame(int len, const char *sender) {
    Engine &e = E();
    if (!is_xrf_stream_frame(e.readBuffer2, len)) return;
    relay_stream_frame(link_proto::xrf, e.readBuffer2, len, len, sender);
}

void xrf_receive() {
    Engine &e = E();
    socklen_t fl = sizeof e.fromDst4;
    const ssize_t got = recvfrom(e.xrf_g2_sock, e.readBuffer2, XRF_MAX_READ, 0,
                                 reinterpret_cast<sockaddr *>(&e.fromDst4), &fl);
    if (got < 0) receive_failed("the XRF port", errno);
    if (got <= 0) return;
    const int len = static_cast<int>(got);

    sender_info s;
    ip_text(e.fromDst4, s.ip);
    // The callsign is the text in bytes 0-7, never more, whatever follows it.
    std::memset(s.call, 0, sizeof s.call);
    std::memcpy(s.call, e.readBuffer2, strnlen(reinterpret_cast<const char *>(e.readBuffer2), len < 8 ? len : 8));

    switch (len) {
    case XRF_KEEPALIVE_LEN: handle_keepalive(s); break;
    case XRF_REPLY_LEN: handle_reply(s); break;
    case XRF_REQUEST_LEN: handle_request(s); break;
    case DSVT_HEADER_LEN:
    case DSVT_VOICE_LEN:
        if (std::memcmp(e.readBuffer2, "DSVT", 4) == 0) xrf_stream_frame(len, s.ip);
        break;
    default: break;
    }
}
