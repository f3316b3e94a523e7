// SPDX-License-Identifier: GPL-2.0-or-later
#include "links/dcs.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/clock.h"
#include "core/config.h"
#include "core/frames.h"
#include "core/log.h"
#include "core/log_limit.h"
#include "core/net.h"
#include "core/state.h"
#include "links/dcs_decode.h"
#include "links/link_record.h"
#include "links/peer_send.h"
#include "links/relay.h"

namespace {

// The sender is this DCS link: its address and its port, as the reflector answers from
// the one socket it serves us on.
bool dcs_peer(const link_record &r, const peer_addr &from) { return link_matches(r, link_proto::dcs, from); }

int dcs_socket(const peer_addr &to) { return link_socket(link_proto::dcs, to); }

bool same7(const char *a, const char *b) { return std::memcmp(a, b, 7) == 0; }

// The reflector's name as the connect and the unlink carry it: 8 characters, space padded.
void put_name(unsigned char *field, const link_record &r) {
    std::memset(field, ' ', 8);
    std::memcpy(field, r.remote_call, strnlen(r.remote_call, 8));
}

// A reflector drops a frame whose callsign fields hold anything but upper-case letters,
// digits and spaces: lower case is raised, anything else becomes a space.
void clean_callsigns(unsigned char *fields) {
    for (int i = DSVT_RPT2 - DSVT_FLAGS; i < DCS_HEADER_FIELDS; ++i) {
        unsigned char &c = fields[i];
        if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ')) c = ' ';
    }
}

// The seq of a frame made up to follow one with seq `last`, marked as the stream's end.
unsigned char end_seq(unsigned char last) { return static_cast<unsigned char>((((last & 0x1F) + 1) % 21) | SEQ_END); }

// A last voice frame of our own for stream sid: silence and empty slow data.
void make_end_frame(const unsigned char sid[2], unsigned char last_seq, unsigned char *v) {
    dsvt_start(v, DSVT_VOICE_LEN, FRAME_TYPE_VOICE, sid);
    v[DSVT_SEQ] = end_seq(last_seq);
    std::memcpy(v + DSVT_VOICE, AMBE_SILENCE, sizeof AMBE_SILENCE);
    std::memcpy(v + DSVT_SLOW_DATA, SLOW_EMPTY, sizeof SLOW_EMPTY);
}

void handle_reply(const datagram &d, const dcs_control &c) {
    if (!same7(c.site, cfg().OWNER)) return;
    // A NAK with a space for the reflector module confirms an unlink: that record is gone.
    for (link_record &r : all_links()) {
        if (!dcs_peer(r, d.from) || c.site_module != r.local_module || c.reflector_module != r.remote_module) continue;
        if (c.kind == dcs_kind::ack) {
            link_refresh(r);
            if (!r.connected) log_line("Connected from: [%s] %c\n", r.remote_call, r.remote_module);
            link_confirm(r);
        } else {
            link_end(r, link_end_reason::rejected);
        }
    }
}

void handle_keepalive(const datagram &d, const dcs_control &c) {
    for (link_record &r : all_links()) {
        if (!dcs_peer(r, d.from) || !same7(c.reflector, r.remote_call)) continue;
        // The name alone is every link's with the reflector; with modules, only that link's.
        const bool ours = c.kind == dcs_kind::name_keepalive ||
                          (c.reflector_module == r.remote_module && same7(c.site, cfg().OWNER) &&
                           c.site_module == r.local_module);
        if (ours) link_refresh(r);
    }
}

void handle_dropped(const datagram &d, const dcs_control &c) {
    if (!same7(c.site, cfg().OWNER)) return;
    for (link_record &r : all_links()) {
        if (!dcs_peer(r, d.from) || c.site_module != r.local_module || !same7(c.reflector, r.remote_call)) continue;
        link_end(r, link_end_reason::remote_unlinked);
    }
}

void stream_frame(const datagram &d) {
    const unsigned char *b = d.bytes;
    const unsigned char *sid = b + DCS_STREAMID;
    if (sid[0] == 0 && sid[1] == 0) return;
    link_record *r = nullptr;
    for (link_record &o : all_links())
        if (dcs_peer(o, d.from) && b[DCS_RPT2 + 7] == static_cast<unsigned char>(o.remote_module)) r = &o;
    if (!r) return;
    dcs_link_state &s = r->dcs;

    // A new stream id starts a stream, whichever of its frames comes first.
    if (!s.in_active || std::memcmp(s.in_sid, sid, 2) != 0) {
        // Frames of a stream that has had its last frame are late copies, not a new stream.
        if (std::memcmp(s.in_ended, sid, 2) == 0) return;
        dcs_end_inbound(*r);
        s.in_active = true;
        std::memcpy(s.in_sid, sid, 2);
        unsigned char hdr[DSVT_HEADER_LEN];
        dcs_to_dsvt_header(b, hdr);
        relay_stream_frame(link_proto::dcs, d.from, hdr, DSVT_HEADER_LEN, DCS_FRAME_LEN);
    }
    s.in_seq = b[DCS_SEQ];
    s.in_last_ms = clock_ms();
    const bool last = (b[DCS_SEQ] & SEQ_END) != 0;
    if (last) {
        s.in_active = false;
        std::memcpy(s.in_ended, sid, 2);
    }
    unsigned char v[DSVT_VOICE_LEN];
    dcs_to_dsvt_voice(b, v);
    relay_stream_frame(link_proto::dcs, d.from, v, DSVT_VOICE_LEN, DCS_FRAME_LEN);
}

// What a stranger sends changes nothing; only a connect, which someone may repeat at
// will, is worth a line, and that at most once a minute.
void stranger(const datagram &d) {
    dcs_control c;
    if (!dcs_decode(d.bytes, d.length, c) || c.kind != dcs_kind::connect) return;
    log_line_limited(d.from, "Incoming DCS link from %s,%s not admitted: DCS links are made from here\n", c.site,
                    peer_host(d.from).c_str());
}

}  // namespace

void dcs_end_inbound(link_record &r) {
    dcs_link_state &s = r.dcs;
    if (!s.in_active) return;
    s.in_active = false;
    unsigned char v[DSVT_VOICE_LEN];
    make_end_frame(s.in_sid, s.in_seq, v);
    relay_stream_frame(link_proto::dcs, r.remote_addr, v, DSVT_VOICE_LEN, DCS_FRAME_LEN);
}

void dcs_link_request(link_record &r, const char *host) {
    unsigned char req[DCS_CONNECT_LEN];
    std::memset(req, 0, sizeof req);
    set_call_module(req, cfg().OWNER, r.local_module);
    req[8] = static_cast<unsigned char>(r.local_module);
    req[9] = static_cast<unsigned char>(r.remote_module);
    put_name(req + DCS_NAME, r);
    std::snprintf(reinterpret_cast<char *>(req + DCS_VERSION), sizeof req - DCS_VERSION, "talvex %s",
                  ENGINE_VERSION);
    log_line("sending link request from mod %c to link with: [%s] mod %c [%s]\n", r.local_module, r.remote_call,
            r.remote_module, host);
    send_to(dcs_socket(r.remote_addr), req, sizeof req, r.remote_addr, r.local_addr);
}

void dcs_send_keepalive(const link_record &r) {
    if (!r.connected) return;
    unsigned char k[DCS_KEEPALIVE_LEN];
    set_call_module(k, cfg().OWNER, r.local_module);
    k[8] = 0;
    set_call_module(k + 9, r.remote_call, r.remote_module);
    send_to(dcs_socket(r.remote_addr), k, sizeof k, r.remote_addr, r.local_addr);
}

void dcs_send_unlink(link_record &r) {
    dcs_link_state &d = r.dcs;
    if ((d.out_sid[0] | d.out_sid[1]) != 0 && std::memcmp(d.out_sid, r.out_stream_id, 2) == 0) {
        unsigned char v[DSVT_VOICE_LEN];
        make_end_frame(d.out_sid, d.out_seq, v);
        dsvt_to_dcs(d.out_fields, v, d.out_counter, d.out_frame);
        send_to(dcs_socket(r.remote_addr), d.out_frame, DCS_FRAME_LEN, r.remote_addr, r.local_addr);
    }
    d.out_sid[0] = d.out_sid[1] = 0;
    static const unsigned char none[2] = {0, 0};
    link_feed(r, none);
    dcs_end_inbound(r);

    unsigned char u[DCS_UNLINK_LEN];
    set_call_module(u, cfg().OWNER, r.local_module);
    u[8] = static_cast<unsigned char>(r.local_module);
    u[9] = ' ';
    u[10] = 0;
    put_name(u + DCS_NAME, r);
    send_to(dcs_socket(r.remote_addr), u, sizeof u, r.remote_addr, r.local_addr);
}

void dcs_queue_frame(const unsigned char *dsvt, int len, link_record &r) {
    const unsigned char *sid = dsvt + DSVT_STREAMID;
    dcs_link_state &d = r.dcs;

    if (len == DSVT_HEADER_LEN) {
        if (std::memcmp(d.out_sid, sid, 2) != 0) {
            std::memcpy(d.out_sid, sid, 2);
            d.out_counter = 0;
        }
        std::memcpy(d.out_fields, dsvt + DSVT_FLAGS, DCS_HEADER_FIELDS);
        // The reflector routes by rpt2 (its module); rpt1 names our site's module.
        set_call_module(d.out_fields + (DSVT_RPT1 - DSVT_FLAGS), cfg().OWNER, r.local_module);
        clean_callsigns(d.out_fields);
        return;
    }
    if (len != DSVT_VOICE_LEN || std::memcmp(d.out_sid, sid, 2) != 0) return;
    dsvt_to_dcs(d.out_fields, dsvt, d.out_counter, d.out_frame);
    d.out_counter = (d.out_counter + 1) & 0xFFFFFF;
    d.out_seq = dsvt[DSVT_SEQ];
    queue_send(dcs_socket(r.remote_addr), d.out_frame, DCS_FRAME_LEN, r.remote_addr, r.local_addr);
    // Nothing more may follow under that id: the reflector would take it for a new stream.
    if (dsvt[DSVT_SEQ] & SEQ_END) d.out_sid[0] = d.out_sid[1] = 0;
}

void dcs_queue_to_link(frame_out &f, link_record &r, int copies) { dcs_queue_frame(f.dsvt, f.len, r); }

void dcs_timers() {
    const int64_t now = clock_ms();
    for (link_record &r : all_links()) {
        if (r.proto != link_proto::dcs || !r.dcs.in_active) continue;
        const int64_t due = r.dcs.in_last_ms + DCS_STREAM_SILENCE_MS;
        if (now >= due)
            dcs_end_inbound(r);
        else
            wake_by(due);
    }
}

void dcs_receive(const datagram &d) {
    bool known = false;
    for (const link_record &r : all_links()) known = known || dcs_peer(r, d.from);
    if (!known) {
        stranger(d);
        return;
    }

    dcs_control c;
    if (dcs_decode(d.bytes, d.length, c)) {
        switch (c.kind) {
        case dcs_kind::ack:
        case dcs_kind::nak: handle_reply(d, c); break;
        case dcs_kind::name_keepalive:
        case dcs_kind::module_keepalive: handle_keepalive(d, c); break;
        case dcs_kind::dropped: handle_dropped(d, c); break;
        case dcs_kind::connect: break;  // DCS links are made from here
        }
        return;
    }
    if (is_dcs_frame(d.bytes, d.length)) stream_frame(d);
}
