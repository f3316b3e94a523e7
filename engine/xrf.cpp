/*
 * Handles the XRF socket one datagram at a time: the length picks keepalive, reply, request or
 * stream frame. The datagram stays in the engine's readBuffer2 and its source in fromDst4, and the
 * handlers read both directly, so neither may be refilled before a handler returns. Keepalives
 * register users and complete links, while requests and replies make, refresh or clear the records
 * in to_remote_g2. A stream header goes to the local gateway, the users and at most one other
 * link, whose out_stream_id then lets the voice frames follow. readBuffer is scratch space for the
 * REF-framed copies.
 */
#include "xrf.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <wx/regex.h>
#include <wx/string.h>

#include <cstring>
#include <new>
#include <string>

#include "announce.h"
#include "frames.h"
#include "log.h"
#include "on_air.h"
#include "resolve.h"
#include "status_file.h"

namespace {

// Whether the sender's address is one of the listed host's addresses (a blocking lookup
// for a host name, made only when a system is about to be admitted).
bool listed_host_matches(const char *call, const sockaddr_in &from) {
    auto it = E().gwy_list.find(call);
    if (it == E().gwy_list.end()) return false;
    // The entry's text up to its first space is the host; with no space, find gives npos and the
    // whole text is taken.
    const std::string host = it->second.substr(0, it->second.find(' '));
    return !host.empty() && host_has_ipv4(host.c_str(), from.sin_addr);
}

// These lengths are what tells the control datagrams apart. A request is 8 callsign bytes, two
// module bytes and a zero; a reply is the first 10 of those, a three-letter word and a zero.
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

// Also false when no pattern is compiled, so a caller cannot tell that case from a callsign that
// does not match.
bool irc_matches(const char *call) {
    const Engine &e = E();
    // Bytes map one to one, so odd bytes cannot turn into a matching text.
    return e.ircRegEx && e.ircRegEx->Matches(wxString(call, wxConvISO8859_1));
}

// Reads both modules and the callsign from the record, so they must be filled in first. Local
// module B linked to remote module C gives a message that starts with B_linked.dat_LINKED_ and
// ends with _C.
void announce_linked(const link_record &r) {
    char msg[64];
    std::snprintf(msg, sizeof msg, "%c_linked.dat_LINKED_%s_%c", r.local_module, call_cut(r.remote_call).c_str(),
                  r.remote_module);
    audio_notify(msg);
}

// fmt is used as the format itself and must hold exactly one %c, which module fills.
void announce(const char *fmt, char module) {
    char msg[64];
    std::snprintf(msg, sizeof msg, fmt, module);
    audio_notify(msg);
}

// Answers the request in readBuffer2 with "ACK" or "NAK" (bytes 0-9 echoed).
void send_reply(const char *word, const sockaddr_in &to) {
    Engine &e = E();
    // The reply is built over the request: the word lands in bytes 10 to 12 and the zero in byte
    // 13, which makes up the 14 bytes sent.
    std::memcpy(e.readBuffer2 + XRF_REPLY_WORD, word, 3);
    e.readBuffer2[XRF_REPLY_WORD + 3] = 0;
    send_to(e.xrf_g2_sock, e.readBuffer2, XRF_REPLY_LEN, to);
}

// Keeps the sender's address but swaps its source port for RMT_XRF_PORT. Links are answered there,
// whereas users are answered at the port they sent from.
sockaddr_in at_xrf_port(const sockaddr_in &from) {
    sockaddr_in a = from;
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(E().RMT_XRF_PORT));
    return a;
}

void set_remote_call(link_record &r, const char *call) {
    // Cleared first, so a short callsign leaves no tail of a longer one behind it.
    std::memset(r.remote_call, 0, sizeof r.remote_call);
    std::memcpy(r.remote_call, call, strnlen(call, 8));
}

void handle_keepalive(const sender_info &s) {
    Engine &e = E();
    bool matched = false;
    // No early exit: one remote may hold links on several modules, and a single keepalive renews
    // the countdown of each.
    for (link_record &r : e.to_remote_g2) {
        if (!link_in_use(r) || !link_matches_xrf(r, e.fromDst4)) continue;
        matched = true;
        // For a link that was still waiting, the keepalive counts as acceptance, just as an ACK
        // does in handle_reply. Later ones find connected set and only renew the countdown, so the
        // announcement is not repeated.
        if (!r.connected) {
            r.connected = 1;
            traceit("Connected from: %.*s\n", 8, reinterpret_cast<const char *>(e.readBuffer2));
            print_status_file();
            announce_linked(r);
        }
        r.countdown = LINK_COUNTDOWN;
    }
    if (matched) return;

    // Users are keyed by address text, so there is one record per address; a record of another
    // client type is left as it is and no second one is made.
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
        traceit("Call %s, %s is a broken link and you should re-issue a link command\n", s.call, s.ip);
        traceit("...or let the link expire\n");
        traceit("...or it is trying to connect as a user but it is listed in gwys.txt\n");
        return;
    }
    const unsigned users = static_cast<unsigned>(e.inbound_list.size());
    // Counts the newcomer too: with MAX_DONGLES at 5 and five users present, 6 > 5 turns the sixth
    // away.
    if (users + 1u > static_cast<unsigned>(e.MAX_DONGLES)) {
        traceit("CALL=%s,ip=%s new dongle connection over the MAX_DONGLES limit of %d\n", s.call, s.ip,
                static_cast<int>(users));
        return;
    }
    // A user's callsign must match the pattern and differ from this system's own. handle_request
    // applies the pattern the other way round: a system that matches it is refused.
    if (!irc_matches(s.call) || std::memcmp(s.call, e.OWNER, 8) == 0) {
        traceit("Invalid dongle callsign: CALL=%s,ip=%s\n", s.call, s.ip);
        return;
    }
    if (e.ONLY_ADMIN_LOGIN && !e.admin.count(s.call)) {
        traceit("Incoming call [%s] from %s not an ADMIN\n", s.call, s.ip);
        return;
    }

    // The nothrow form returns null when memory runs out, so the test below can log it and leave
    // the engine running.
    std::unique_ptr<inbound> rec(new (std::nothrow) inbound());
    if (!rec) {
        traceit("malloc() failed for call=%s,ip=%s\n", s.call, s.ip);
        print_status_file();
        return;
    }
    std::memcpy(rec->call, s.call, sizeof rec->call);
    rec->addr = e.fromDst4;
    rec->countdown = LINK_COUNTDOWN;
    // This mark decides the socket and framing for the user's streams: 'x' gets plain DSVT frames
    // on the XRF socket, any other client a REF-framed copy.
    rec->client = 'x';
    rec->mod = ' ';
    if (e.inbound_list.try_emplace(s.ip, std::move(rec)).second)
        traceit("new CALL=%s, DONGLE-x, ip=%s, users=%d\n", s.call, s.ip, static_cast<int>(e.inbound_list.size()));
    else
        traceit("failed to add CALL=%s,ip=%s\n", s.call, s.ip);
    print_status_file();
}

void handle_reply(const sender_info &) {
    Engine &e = E();
    const unsigned char *b = e.readBuffer2;
    const char mod = static_cast<char>(b[XRF_FROM_MOD]);
    for (link_record &r : e.to_remote_g2) {
        // A reply echoes the start of our request, so byte 8 is our own local module. It tells
        // apart several links to the same remote.
        if (!link_in_use(r) || !link_matches_xrf(r, e.fromDst4) || mod != r.local_module) continue;
        if (std::memcmp(b + XRF_REPLY_WORD, "ACK", 3) == 0) {
            // A repeated ACK changes nothing and is not announced again.
            if (r.connected) continue;
            r.connected = 1;
            traceit("Connected from: [%s] %c\n", r.remote_call, r.remote_module);
            print_status_file();
            announce_linked(r);
        } else if (std::memcmp(b + XRF_REPLY_WORD, "NAK", 3) == 0) {
            // The log line and the announcement take their modules from the record, so both come
            // before clear_link.
            traceit("Link module %c to [%s] %c is rejected\n", r.local_module, r.remote_call, r.remote_module);
            announce("%c_failed_linked.dat_FAILED_TO_LINK", r.local_module);
            clear_link(r);
            print_status_file();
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
        if (!link_in_use(r) || !link_matches_xrf(r, e.fromDst4) || r.remote_module != from_mod) continue;
        // A blank target module means unlink. No reply is sent, and each link held with that
        // remote module is cleared.
        if (to_mod == ' ') {
            traceit("Received: %.*s\n", 10, text);
            traceit("Module %c to [%s] %c is unlinked\n", r.local_module, r.remote_call, r.remote_module);
            announce("%c_unlinked.dat_UNLINKED", r.local_module);
            clear_link(r);
            print_status_file();
        } else if (to_mod == 'A' + i) {
            traceit("Received: %.*s\n", 10, text);
            set_remote_call(r, s.call);
            r.remote_addr = at_xrf_port(e.fromDst4);
            r.countdown = LINK_COUNTDOWN;
            r.connected = 1;
            r.remote_module = from_mod;
            // Ends any relay in progress to this link: stream_voice forwards a frame only where
            // the stream ID matches.
            r.out_stream_id[0] = r.out_stream_id[1] = 0;
            traceit("Module %c to [%s] %c linked\n", to_mod, r.remote_call, from_mod);
            print_status_file();
            send_reply("ACK", r.remote_addr);
            // Announced only if the local module really changes, so repeated requests stay silent
            // on the air.
            if (r.local_module != to_mod) {
                r.local_module = to_mod;
                announce_linked(r);
            }
        }
    }

    // Stage 2: a listed system linking itself to a free module.
    const int idx = module_index(to_mod);
    if (!e.gwy_list.count(s.call)) {
        traceit("Incoming link from %s,%s but not found in gwys.txt\n", s.call, s.ip);
        return;
    }
    if (irc_matches(s.call)) {
        traceit("Invalid repeater %s,%s requesting to link\n", s.call, s.ip);
        return;
    }
    if (idx < 0) return;
    link_record &r = e.to_remote_g2[idx];
    if (r.remote_module != ' ') {
        // Only a different address is told NAK. A repeat from the holder has just been
        // acknowledged in stage 1 and falls through to here, where a NAK would contradict that
        // ACK.
        if (!same_ip(r.remote_addr, e.fromDst4)) send_reply("NAK", at_xrf_port(e.fromDst4));
        return;
    }
    if (module_index(from_mod) < 0) return;
    // A callsign proves nothing by itself: only the address of the listed host may link in.
    if (!listed_host_matches(s.call, e.fromDst4)) {
        traceit("Incoming link from %s,%s but not from its host in gwys.txt\n", s.call, s.ip);
        return;
    }

    // Left in the user list, the same host could be sent a stream twice, once as a user and once
    // as a link.
    auto it = e.inbound_list.find(s.ip);
    if (it != e.inbound_list.end()) {
        traceit("%s,%s is linking as a repeater, removing from dongle list: %s,%s\n", s.call, s.ip, it->second->call,
                it->first.c_str());
        e.inbound_list.erase(it);
    }

    // Cleared before it is filled, so nothing of an earlier link on this module survives into the
    // new one.
    clear_link(r);
    set_remote_call(r, s.call);
    r.remote_addr = at_xrf_port(e.fromDst4);
    r.countdown = LINK_COUNTDOWN;
    r.remote_module = from_mod;
    r.connected = 1;
    r.local_module = to_mod;
    print_status_file();
    traceit("Received: %.*s\n", 10, text);
    traceit("Module %c to [%s] %c linked\n", r.local_module, r.remote_call, r.remote_module);
    announce_linked(r);
    send_reply("ACK", r.remote_addr);
}

const unsigned char CQCQCQ[8] = {'C', 'Q', 'C', 'Q', 'C', 'Q', ' ', ' '};

// Bits 0x08 and 0x20 may each be set or not; any other bit, such as 0x40, keeps the stream off the
// cross-link.
bool relay_flags_ok(unsigned char f) { return f == 0x00 || f == 0x08 || f == 0x20 || f == 0x28; }

// Header of an accepted stream: rewrite, record, relay.
void stream_header(const char *sender) {
    Engine &e = E();
    unsigned char *h = e.readBuffer2;
    const char *owner = e.OWNER;

    if (e.QSO_DETAILS)
        traceit("START from remote g2: streamID=%d,%d, flags=%02x:%02x:%02x, my=%.8s, sfx=%.4s, ur=%.8s, rpt1=%.8s, "
                "rpt2=%.8s, %d bytes fromIP=%s\n",
                h[DSVT_STREAMID], h[DSVT_STREAMID + 1], h[DSVT_FLAGS], h[DSVT_FLAGS + 1], h[DSVT_FLAGS + 2],
                reinterpret_cast<const char *>(h + DSVT_MY), reinterpret_cast<const char *>(h + DSVT_SFX),
                reinterpret_cast<const char *>(h + DSVT_UR), reinterpret_cast<const char *>(h + DSVT_RPT2),
                reinterpret_cast<const char *>(h + DSVT_RPT1), DSVT_HEADER_LEN, sender);

    // A stream from a linked remote that names that remote: make it ours.
    for (const link_record &r : e.to_remote_g2) {
        if (!link_in_use(r) || !link_matches_xrf(r, e.fromDst4)) continue;
        // The first 7 callsign characters and the module in the eighth must both fit. For a link
        // from remote module C to local B, a header naming the remote's C is rewritten to name our
        // B.
        if (std::memcmp(h + DSVT_RPT2, r.remote_call, 7) != 0 || h[DSVT_RPT2 + 7] != r.remote_module) continue;
        std::memcpy(h + DSVT_UR, CQCQCQ, 8);
        set_call_module(h + DSVT_RPT2, owner, r.local_module);
        set_call_module(h + DSVT_RPT1, owner, 'G');
        header_crc(h);
        break;
    }
    if (std::memcmp(h + DSVT_RPT1, owner, 7) != 0) {
        set_call_module(h + DSVT_RPT1, owner, 'G');
        header_crc(h);
    }
    // A header still naming another system goes no further: it is neither sent to the local
    // gateway nor relayed.
    if (std::memcmp(h + DSVT_RPT2, owner, 7) != 0) return;

    update_lh(reinterpret_cast<const char *>(h + DSVT_MY), reinterpret_cast<const char *>(h + DSVT_RPT2));
    send_to(e.rptr_sock, h, DSVT_HEADER_LEN, e.toLocalg2);

    const char module = static_cast<char>(h[DSVT_RPT2 + 7]);
    air_start(module_index(module), h + DSVT_STREAMID, reinterpret_cast<const char *>(h + DSVT_MY), &e.fromDst4);
    bool ref_copy = false;
    for (auto &kv : e.inbound_list) {
        inbound &in = *kv.second;
        // The sender's own record notes the module it is talking on and gets no echo of its
        // stream.
        if (same_ip(in.addr, e.fromDst4)) {
            in.mod = module;
        } else if (in.client == 'x') {
            send_to(e.xrf_g2_sock, h, DSVT_HEADER_LEN, in.addr);
        } else {
            // Framed on the first REF user and reused for the rest, since h does not change during
            // this loop.
            if (!ref_copy) ref_copy = ref_frame(h, DSVT_HEADER_LEN, e.readBuffer) == REF_HEADER_LEN;
            send_to(e.ref_g2_sock, e.readBuffer, REF_HEADER_LEN, in.addr);
        }
    }

    // Cross-link: pass the stream on to the link of the module it names.
    const int idx = module_index(module);
    if (idx < 0) return;
    link_record &t = e.to_remote_g2[idx];
    // Never back to the address the stream came from, which would hear itself.
    if (same_ip(t.remote_addr, e.fromDst4)) return;
    if (!t.connected) return;
    const bool xrf = link_is_xrf(t);
    if (!xrf && !link_is_ref(t)) return;
    if (std::memcmp(h + DSVT_MY, owner, 7) == 0) return;
    if (std::memcmp(h + DSVT_UR, CQCQCQ, 6) != 0) return;
    if (!relay_flags_ok(h[DSVT_FLAGS])) return;
    if (std::memcmp(h + DSVT_RPT2, owner, 7) != 0 || std::memcmp(h + DSVT_RPT1, owner, 7) != 0 ||
        h[DSVT_RPT1 + 7] != 'G')
        return;

    // This is what admits the voice frames: stream_voice compares their stream ID with it. It is
    // set only after every test above has passed, so a refused header leaves this link without the
    // stream.
    std::memcpy(t.out_stream_id, h + DSVT_STREAMID, 2);
    if (xrf) {
        // Rewrites h in place, so it must stay after the sends to the local gateway and the users,
        // who need our own callsign in it.
        set_call_module(h + DSVT_RPT2, t.remote_call, t.remote_module);
        set_call_module(h + DSVT_RPT1, t.remote_call, 'G');
        header_crc(h);
        send_to(e.xrf_g2_sock, h, DSVT_HEADER_LEN, t.remote_addr);
    } else {
        // Framed afresh because readBuffer need not hold this header yet; the callsigns are then
        // changed in the copy, past the REF prefix, and h stays as it was.
        ref_frame(h, DSVT_HEADER_LEN, e.readBuffer);
        unsigned char *c = e.readBuffer + REF_DSVT;
        set_padded_call_module(c + DSVT_RPT2, t.remote_call, t.remote_module);
        set_padded_call_module(c + DSVT_RPT1, t.remote_call, 'G');
        std::memcpy(c + DSVT_UR, CQCQCQ, 8);
        header_crc(c);
        send_to(e.ref_g2_sock, e.readBuffer, REF_HEADER_LEN, t.remote_addr);
    }
}

void stream_voice(const char *sender) {
    Engine &e = E();
    const unsigned char *v = e.readBuffer2;
    const bool last = (v[DSVT_SEQ] & SEQ_END) != 0;
    air_frame(v + DSVT_STREAMID, last);

    if (last && e.QSO_DETAILS)
        traceit("END from remote g2: streamID=%d,%d, %d bytes from IP=%s\n", v[DSVT_STREAMID], v[DSVT_STREAMID + 1],
                DSVT_VOICE_LEN, sender);

    send_to(e.rptr_sock, v, DSVT_VOICE_LEN, e.toLocalg2);

    bool ref_copy = false;
    // Builds the REF copy at the first call and hands out the same buffer afterwards, so users and
    // the link share one framing of this frame.
    auto ref_framed = [&]() {
        if (!ref_copy) ref_copy = ref_frame(v, DSVT_VOICE_LEN, e.readBuffer) == REF_VOICE_LEN;
        return e.readBuffer;
    };
    for (const auto &kv : e.inbound_list) {
        const inbound &in = *kv.second;
        if (same_ip(in.addr, e.fromDst4)) continue;
        if (in.client == 'x')
            send_to(e.xrf_g2_sock, v, DSVT_VOICE_LEN, in.addr);
        else
            send_to(e.ref_g2_sock, ref_framed(), REF_VOICE_LEN, in.addr);
    }

    for (link_record &t : e.to_remote_g2) {
        if (!t.connected || same_ip(t.remote_addr, e.fromDst4)) continue;
        // Only the link that stream_header marked with this stream ID takes the frame; the loop
        // stops at the first match.
        if (std::memcmp(t.out_stream_id, v + DSVT_STREAMID, 2) != 0) continue;
        if (link_is_xrf(t))
            send_to(e.xrf_g2_sock, v, DSVT_VOICE_LEN, t.remote_addr);
        else if (link_is_ref(t))
            send_to(e.ref_g2_sock, ref_framed(), REF_VOICE_LEN, t.remote_addr);
        // Forgetting the ID at the final frame frees the link for the next stream, whose header
        // sets it anew.
        if (last) t.out_stream_id[0] = t.out_stream_id[1] = 0;
        break;
    }
}

}  // namespace

// Lays out the request as handle_request reads it: local module in byte 8, blank in byte 9 for
// unlink. Call it while the record still holds its address and module. It goes out five times
// because UDP may lose datagrams and no answer is awaited.
void xrf_send_unlink(const link_record &r) {
    Engine &e = E();
    unsigned char req[11];
    std::memcpy(req, e.OWNER, 8);
    req[8] = static_cast<unsigned char>(r.local_module);
    req[9] = ' ';
    req[10] = 0;
    for (int i = 0; i < 5; ++i) send_to(e.xrf_g2_sock, req, sizeof req, r.remote_addr);
}

// Expects the frame in readBuffer2 and its source in fromDst4, with sender as that same address in
// text. Stream frames renew the countdown like keepalives, so a long transmission does not let the
// link or user expire.
void xrf_stream_frame(int len, const char *sender) {
    Engine &e = E();
    if (!is_xrf_stream_frame(e.readBuffer2, len)) return;

    // Only links over XRF and DONGLE-x users may send streams here.
    bool known = false;
    for (link_record &r : e.to_remote_g2) {
        if (!link_in_use(r) || !link_matches_xrf(r, e.fromDst4)) continue;
        r.countdown = LINK_COUNTDOWN;
        known = true;
    }
    if (!known) {
        auto it = e.inbound_list.find(sender);
        if (it == e.inbound_list.end() || it->second->client != 'x') return;
        it->second->countdown = LINK_COUNTDOWN;
    }

    if (len == DSVT_HEADER_LEN)
        stream_header(sender);
    else
        stream_voice(sender);
}

void xrf_receive() {
    Engine &e = E();
    socklen_t fl = sizeof e.fromDst4;
    const ssize_t got = recvfrom(e.xrf_g2_sock, e.readBuffer2, XRF_MAX_READ, 0,
                                 reinterpret_cast<sockaddr *>(&e.fromDst4), &fl);
    // Covers both an error and an empty datagram, neither of which has anything to handle.
    if (got <= 0) return;
    const int len = static_cast<int>(got);

    sender_info s;
    ip_text(e.fromDst4, s.ip);
    // The callsign is the text in bytes 0-7, never more, whatever follows it.
    std::memset(s.call, 0, sizeof s.call);
    // Bounded by len as well as 8, because bytes past the datagram's end are left over from an
    // earlier one: 3 bytes received give at most 3 characters.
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
