// SPDX-License-Identifier: GPL-2.0-or-later
#include "links/relay.h"

#include <cstring>
#include <string>

#include "core/config.h"
#include "core/last_heard.h"
#include "core/log.h"
#include "core/net.h"
#include "core/state.h"
#include "links/access.h"
#include "links/dongles.h"
#include "links/link_record.h"
#include "links/protocols.h"
#include "links/streams.h"

namespace {

const unsigned char CQCQCQ[8] = {'C', 'Q', 'C', 'Q', 'C', 'Q', ' ', ' '};

bool names_remote(const unsigned char *rpt, const link_record &r) {
    return std::memcmp(rpt, r.remote_call, 7) == 0 && rpt[7] == static_cast<unsigned char>(r.remote_module);
}

// "/" and the remote's callsign in ur: the remote's own band data, left as it is.
// The callsign's first seven characters are compared; a shorter one ends in spaces.
bool ur_is_band_data(const unsigned char *ur, const link_record &r) {
    return ur[0] == '/' && std::memcmp(ur + 1, r.remote_call, 7) == 0;
}

// Links and dongle users of the arriving protocol may send streams; the sender's
// countdown starts again.
bool accept_sender(link_proto from, const peer_addr &sender) {
    bool known = false;
    for (link_record &r : all_links()) {
        if (!link_matches(r, from, sender)) continue;
        link_refresh(r);
        known = true;
    }
    if (known) return true;
    dongle_user *in = dongle_at(sender);
    if (!in || proto_of(*in) != from) return false;
    dongle_refresh(*in);
    return true;
}

// The header names a linked remote: make it name the local repeater's module instead.
void rewrite_for_local(link_proto from, const peer_addr &sender, unsigned char *h) {
    const link_protocol *p = protocol_row(from);
    const bool reflector_header = p && p->header_names_peer_in_rpt1;
    for (const link_record &r : all_links()) {
        if (!link_matches(r, from, sender)) continue;
        const bool named = names_remote(h + DSVT_RPT2, r) || (reflector_header && names_remote(h + DSVT_RPT1, r));
        if (!named) continue;
        if (reflector_header && ur_is_band_data(h + DSVT_UR, r)) {
            log_line("yrcall=[%.8s], skipping band data\n", reinterpret_cast<const char *>(h + DSVT_UR));
            return;
        }
        route_header(h, cfg().OWNER, r.local_module, true);
        return;
    }
}

// Passes the header on to the link of the module it names.
void cross_link_header(link_proto from, const peer_addr &sender, unsigned char *h) {
    const char *owner = cfg().OWNER;
    const int idx = module_index(static_cast<char>(h[DSVT_RPT2 + 7]));
    if (idx < 0) return;
    link_record &t = L().modules[idx].link;
    if (same_peer(t.remote_addr, sender)) return;
    if (!t.connected) return;
    const link_protocol *to = protocol_row(t.proto);
    if (!to) return;
    if (std::memcmp(h + DSVT_MY, owner, 7) == 0) return;
    if (std::memcmp(h + DSVT_UR, CQCQCQ, 6) != 0) return;
    if (!relayable_flags(h[DSVT_FLAGS])) return;
    if (std::memcmp(h + DSVT_RPT2, owner, 7) != 0 || std::memcmp(h + DSVT_RPT1, owner, 7) != 0 ||
        h[DSVT_RPT1 + 7] != 'G')
        return;

    link_feed(t, h + DSVT_STREAMID);
    // Reflectors reached from an XRF stream are called with CQ whatever the caller asked
    // (the rows that give and take it).
    const link_protocol *p = protocol_row(from);
    route_header(h, t.remote_call, t.remote_module, p && p->gives_cq && to->takes_cq);
    frame_out f(h, DSVT_HEADER_LEN);
    send_to_link(f, t);
}

void stream_header(link_proto from, const peer_addr &sender, unsigned char *h, int received_len) {
    const config &c = cfg();
    const char *owner = c.OWNER;

    if (c.QSO_DETAILS)
        log_line("START from remote g2: streamID=%d,%d, flags=%02x:%02x:%02x, my=%.8s, sfx=%.4s, ur=%.8s, rpt1=%.8s, "
                "rpt2=%.8s, %d bytes fromIP=%s\n",
                h[DSVT_STREAMID], h[DSVT_STREAMID + 1], h[DSVT_FLAGS], h[DSVT_FLAGS + 1], h[DSVT_FLAGS + 2],
                reinterpret_cast<const char *>(h + DSVT_MY), reinterpret_cast<const char *>(h + DSVT_SFX),
                reinterpret_cast<const char *>(h + DSVT_UR), reinterpret_cast<const char *>(h + DSVT_RPT2),
                reinterpret_cast<const char *>(h + DSVT_RPT1), received_len, peer_host(sender).c_str());

    // Left unclaimed, the stream's voice frames are dropped by their id alone.
    if (!stream_header_allowed(h + DSVT_MY, sender, true)) return;
    rewrite_for_local(from, sender, h);
    if (std::memcmp(h + DSVT_RPT1, owner, 7) != 0) {
        set_call_module(h + DSVT_RPT1, owner, 'G');
        header_crc(h);
    }
    if (std::memcmp(h + DSVT_RPT2, owner, 7) != 0) return;
    // An id that is another sender's stream on its way cannot be taken over.
    if (!stream_claim(h + DSVT_STREAMID, &sender)) return;

    update_lh(reinterpret_cast<const char *>(h + DSVT_MY), reinterpret_cast<const char *>(h + DSVT_RPT2));
    send_to_gateway(h, DSVT_HEADER_LEN);

    const char module = static_cast<char>(h[DSVT_RPT2 + 7]);
    const auto text = [h](int off) { return reinterpret_cast<const char *>(h + off); };
    on_air_start(module_index(module), h + DSVT_STREAMID,
              on_air_fields{text(DSVT_MY), text(DSVT_SFX), text(DSVT_UR), text(DSVT_RPT1), text(DSVT_RPT2)}, &sender);
    {
        // The users' copies leave here, before the cross-link rewrites the header.
        frame_out f(h, DSVT_HEADER_LEN);
        for (auto &kv : L().dongle_users) {
            dongle_user &in = *kv.second;
            if (same_host(in.addr, sender))
                dongle_talks_on(in, module);
            else
                send_frame(f, in);
        }
    }

    cross_link_header(from, sender, h);
}

void stream_voice(const peer_addr &sender, const unsigned char *v, int received_len) {
    // Only the sender whose header started the stream feeds it, or ends it.
    if (!stream_owned(v + DSVT_STREAMID, &sender)) return;
    const bool last = (v[DSVT_SEQ] & SEQ_END) != 0;
    on_air_frame(v + DSVT_STREAMID, last);

    if (last && cfg().QSO_DETAILS)
        log_line("END from remote g2: streamID=%d,%d, %d bytes from IP=%s\n", v[DSVT_STREAMID], v[DSVT_STREAMID + 1],
                received_len, peer_host(sender).c_str());

    send_to_gateway(v, DSVT_VOICE_LEN);

    frame_out f(v, DSVT_VOICE_LEN);
    for (const auto &kv : L().dongle_users) {
        const dongle_user &in = *kv.second;
        if (!same_host(in.addr, sender)) send_frame(f, in);
    }

    if (link_record *t = link_fed_by(v + DSVT_STREAMID, &sender)) send_to_link(f, *t);
    if (last) stream_end(v + DSVT_STREAMID);
}

}  // namespace

void relay_stream_frame(link_proto from, const peer_addr &sender, const unsigned char *dsvt, int dsvt_len,
                        int received_len) {
    if (!accept_sender(from, sender)) return;
    // The one copy of the frame: the header is rewritten in it, and every send points at it.
    unsigned char frame[DSVT_HEADER_LEN];
    std::memcpy(frame, dsvt, static_cast<size_t>(dsvt_len));
    if (dsvt_len == DSVT_HEADER_LEN)
        stream_header(from, sender, frame, received_len);
    else
        stream_voice(sender, frame, received_len);
}
