#include "links/xrf.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/frames.h"
#include "core/log.h"
#include "core/log_limit.h"
#include "core/net.h"
#include "core/resolve.h"
#include "core/state.h"
#include "links/dongles.h"
#include "links/link_record.h"
#include "links/relay.h"

namespace {

// The control datagrams by their lengths, and the offsets inside them.
enum : int { XRF_KEEPALIVE_LEN = 9, XRF_REQUEST_LEN = 11, XRF_REPLY_LEN = 14 };
enum : int { XRF_FROM_MOD = 8, XRF_TO_MOD = 9, XRF_REPLY_WORD = 10 };

// Who sent a control datagram: its address text (for the log) and its callsign.
struct sender_info {
    char ip[PEER_TEXT_MAX];
    char call[9];
};

// Whether the sender is the listed system: one of its host's known addresses, at the XRF
// port it is listed at and will be linked at. A datagram never starts a lookup: anyone could
// send one, and the list's names are kept resolved.
bool listed_host_matches(const char *call, const peer_addr &from) {
    auto it = E().gwy_list.find(call);
    if (it == E().gwy_list.end()) return false;
    const size_t sp = it->second.find(' ');
    const std::string host = it->second.substr(0, sp);
    const long port = sp == std::string::npos ? 0 : std::strtol(it->second.c_str() + sp + 1, nullptr, 10);
    return !host.empty() && listed_protocol(port) == link_proto::xrf && from.port == port &&
           known_host_has(host.c_str(), from);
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

// Whether the callsign names the link's remote; spaces or zero bytes may pad either.
bool is_remote_call(const link_record &r, const char *call) {
    for (int i = 0; i < 8; ++i) {
        const char a = r.remote_call[i] ? r.remote_call[i] : ' ';
        const char b = i < static_cast<int>(strnlen(call, 8)) ? call[i] : ' ';
        if (a != b) return false;
    }
    return true;
}

void handle_keepalive(const datagram &d, const sender_info &s) {
    const config &c = cfg();
    bool matched = false;
    for (link_record &r : all_links()) {
        if (!link_matches(r, link_proto::xrf, d.from)) continue;
        matched = true;
        if (!r.connected) log_line("Connected from: %.*s\n", 8, reinterpret_cast<const char *>(d.bytes));
        link_confirm(r);
        link_refresh(r);
        link_heard_at(r, d.local);
    }
    if (matched) return;
    // Another port of a linked system is neither that link nor a dongle user.
    for (const link_record &r : all_links())
        if (link_in_use(r) && r.proto == link_proto::xrf && same_host(r.remote_addr, d.from)) return;

    if (dongle_user *in = dongle_at(d.from)) {
        // The dongle may have changed its port.
        if (in->kind == dongle_kind::xrf) dongle_refresh(*in, d);
        return;
    }

    // A keepalive from a stranger: a DONGLE-x user registering.
    const char *ip = s.ip;
    if (E().gwy_list.count(s.call)) {
        if (log_line_limited(d.from, "Call %s, %s is a broken link and you should re-issue a link command\n", s.call,
                            ip)) {
            log_line("...or let the link expire\n");
            log_line("...or it is trying to connect as a user but it is listed in gwys.txt\n");
        }
        return;
    }
    if (dongles_full(d.from)) {
        log_line_limited(d.from, "CALL=%s,ip=%s new dongle connection over the MAX_DONGLES limit of %d\n", s.call, ip,
                        static_cast<int>(L().dongle_users.size()));
        return;
    }
    if (!matches_callsign_pattern(s.call) || std::memcmp(s.call, c.OWNER, 8) == 0) {
        log_line_limited(d.from, "Invalid dongle callsign: CALL=%s,ip=%s\n", s.call, ip);
        return;
    }
    if (c.ONLY_ADMIN_LOGIN && !c.admin.count(s.call)) {
        log_line_limited(d.from, "Incoming call [%s] from %s not an ADMIN\n", s.call, ip);
        return;
    }
    dongle_admit(d, s.call, dongle_kind::xrf);
}

void handle_reply(const datagram &d) {
    const unsigned char *b = d.bytes;
    const char mod = static_cast<char>(b[XRF_FROM_MOD]);
    for (link_record &r : all_links()) {
        if (!link_matches(r, link_proto::xrf, d.from) || mod != r.local_module) continue;
        if (std::memcmp(b + XRF_REPLY_WORD, "ACK", 3) == 0) {
            if (r.connected) continue;
            log_line("Connected from: [%s] %c\n", r.remote_call, r.remote_module);
            link_confirm(r);
        } else if (std::memcmp(b + XRF_REPLY_WORD, "NAK", 3) == 0) {
            link_end(r, link_end_reason::rejected);
        }
    }
}

void handle_request(const datagram &d, const sender_info &s) {
    const unsigned char *b = d.bytes;
    const char from_mod = static_cast<char>(b[XRF_FROM_MOD]);
    const char to_mod = static_cast<char>(b[XRF_TO_MOD]);
    const char *text = reinterpret_cast<const char *>(b);
    const char *ip = s.ip;

    // Stage 1: links this sender already holds with that remote module.
    for (int i = 0; i < 3; ++i) {
        link_record &r = L().modules[i].link;
        if (!link_matches(r, link_proto::xrf, d.from) || r.remote_module != from_mod) continue;
        if (to_mod == ' ') {
            log_line("Received: %.*s\n", 10, text);
            link_end(r, link_end_reason::remote_unlinked);
        } else if (to_mod == 'A' + i && is_remote_call(r, s.call)) {
            // Linked again under the name it has: a link keeps the name it was made with.
            log_line("Received: %.*s\n", 10, text);
            static const unsigned char none[2] = {0, 0};
            link_feed(r, none);
            log_line("Module %c to [%s] %c linked\n", to_mod, r.remote_call, from_mod);
            send_reply(d, "ACK", r.remote_addr);
            link_refresh(r);
            link_confirm(r);
        }
    }

    // Stage 2: a listed system linking itself to a free module.
    const int idx = module_index(to_mod);
    if (!E().gwy_list.count(s.call)) {
        log_line_limited(d.from, "Incoming link from %s,%s but not found in gwys.txt\n", s.call, ip);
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
        log_line_limited(d.from, "Incoming link from %s,%s but not from its host in gwys.txt\n", s.call, ip);
        return;
    }
    const peer_addr at_xrf_port = with_port(d.from, cfg().RMT_XRF_PORT);
    const link_record &held = link_of(idx);
    if (held.remote_module != ' ') {
        if (!same_host(held.remote_addr, d.from)) send_reply(d, "NAK", at_xrf_port);
        return;
    }
    if (module_index(from_mod) < 0) return;

    if (dongle_user *in = dongle_at(d.from)) {
        log_line("%s,%s is linking as a repeater, removing from dongle list: %s,%s\n", s.call, ip, in->call, ip);
        dongle_remove(d.from, "repeater");
    }

    link_record &r =
        link_claim(idx, s.call, from_mod, link_proto::xrf, at_xrf_port, asked_by(link_cause::remote), d.local);
    log_line("Received: %.*s\n", 10, text);
    log_line("Module %c to [%s] %c linked\n", r.local_module, r.remote_call, r.remote_module);
    link_confirm(r);
    send_reply(d, "ACK", r.remote_addr);
}

}  // namespace

void xrf_link_request(const link_record &r, const char *host) {
    log_line("sending link request from mod %c to link with: [%s] mod %c [%s]\n", r.local_module, r.remote_call,
            r.remote_module, host);
    send_request(r, r.remote_module);
}

void xrf_send_unlink(const link_record &r) { send_request(r, ' '); }

void xrf_receive(const datagram &d) {
    sender_info s;
    if (d.length == XRF_KEEPALIVE_LEN || d.length == XRF_REQUEST_LEN) {
        peer_host_text(d.from, s.ip);
        // The callsign is the text in bytes 0-7, never more, whatever follows it.
        std::memset(s.call, 0, sizeof s.call);
        std::memcpy(s.call, d.bytes, strnlen(reinterpret_cast<const char *>(d.bytes), 8));
    }

    switch (d.length) {
    case XRF_KEEPALIVE_LEN: handle_keepalive(d, s); break;
    case XRF_REPLY_LEN: handle_reply(d); break;
    case XRF_REQUEST_LEN: handle_request(d, s); break;
    case DSVT_HEADER_LEN:
    case DSVT_VOICE_LEN:
        if (is_xrf_stream_frame(d.bytes, d.length))
            relay_stream_frame(link_proto::xrf, d.from, d.bytes, d.length, d.length);
        break;
    default: break;
    }
}
