// SPDX-License-Identifier: GPL-2.0-or-later
#include "site/rptr.h"

#include <cstring>

#include "core/config.h"
#include "core/frames.h"
#include "core/last_heard.h"
#include "core/log.h"
#include "core/net.h"
#include "core/state.h"
#include "links/access.h"
#include "links/dongles.h"
#include "links/link_record.h"
#include "links/peer_send.h"
#include "links/streams.h"
#include "site/echo.h"
#include "site/rf_commands.h"
#include "site/rptr_ack.h"
#include "site/state.h"

namespace {

void send_to_inbound(frame_out &f, int copies) {
    for (const auto &kv : L().dongle_users) send_frame(f, *kv.second, copies);
}

// A local stream whose MY callsign the access list denies: on the air here, to nobody else.
// Known by its id, so its voice frames are never matched again.
bool withheld(const unsigned char *sid) {
    if (sid[0] == 0 && sid[1] == 0) return false;
    for (const module_site &m : S().modules)
        if (std::memcmp(m.withheld_stream_id, sid, 2) == 0) return true;
    return false;
}

void header(const datagram &d) {
    const config &c = cfg();
    const unsigned char *dstr = d.bytes;
    const int len = d.length;
    if (c.QSO_DETAILS) {
        log_line("START from local g2: cntr=%02x %02x, streamID=%d,%d, flags=%02x:%02x:%02x, my=%.8s, sfx=%.4s, "
                "ur=%.8s, rpt1=%.8s, rpt2=%.8s, %d bytes fromIP=%s\n",
                dstr[DSTR_CNTR], dstr[DSTR_CNTR + 1], dstr[DSTR_STREAMID], dstr[DSTR_STREAMID + 1], dstr[DSTR_FLAGS],
                dstr[DSTR_FLAGS + 1], dstr[DSTR_FLAGS + 2], reinterpret_cast<const char *>(dstr + DSTR_MY),
                reinterpret_cast<const char *>(dstr + DSTR_SFX), reinterpret_cast<const char *>(dstr + DSTR_UR),
                reinterpret_cast<const char *>(dstr + DSTR_RPT1), reinterpret_cast<const char *>(dstr + DSTR_RPT2), len,
                peer_host(d.from).c_str());
    }

    // The local repeater's stream id is its own: no peer may feed or end this stream.
    stream_claim(dstr + DSTR_STREAMID, nullptr);
    const char module = static_cast<char>(dstr[DSTR_RPT1 + 7]);
    const int idx = module_index(module);
    const bool denied = !stream_header_allowed(dstr + DSTR_MY, d.from, false);
    if (idx >= 0) {
        static const unsigned char none[2] = {0, 0};
        std::memcpy(S().modules[idx].withheld_stream_id, denied ? dstr + DSTR_STREAMID : none, 2);
        update_lh(reinterpret_cast<const char *>(dstr + DSTR_MY), reinterpret_cast<const char *>(dstr + DSTR_RPT1));
        std::memcpy(S().modules[idx].ack_stream_id, dstr + DSTR_STREAMID, 2);
        const auto text = [dstr](int off) { return reinterpret_cast<const char *>(dstr + off); };
        on_air_start(idx, dstr + DSTR_STREAMID,
                  on_air_fields{text(DSTR_MY), text(DSTR_SFX), text(DSTR_UR), text(DSTR_RPT1), text(DSTR_RPT2)}, nullptr);
        echo_header(idx, dstr + DSTR_STREAMID, text(DSTR_MY));
    }

    if (denied) return;
    // A transmission being recorded (for its echo, or as a phrase) is meant for the sender alone.
    if (!echo_is_recording(dstr + DSTR_STREAMID)) rf_command(dstr, idx);
    const bool recorded = echo_is_recording(dstr + DSTR_STREAMID);

    unsigned char hdr[DSVT_HEADER_LEN];
    if (!L().dongle_users.empty() && !recorded) {
        dstr_to_dsvt(dstr, len, hdr);
        route_header(hdr, c.OWNER, module, true);
        frame_out f(hdr, DSVT_HEADER_LEN);
        send_to_inbound(f, 5);
    }

    if (idx < 0 || recorded) return;
    link_record &r = L().modules[idx].link;
    if (!r.connected || std::memcmp(dstr + DSTR_RPT2, c.OWNER, 7) != 0 || dstr[DSTR_RPT2 + 7] != 'G' ||
        std::memcmp(dstr + DSTR_UR, "CQCQCQ", 6) != 0)
        return;
    link_feed(r, dstr + DSTR_STREAMID);
    dstr_to_dsvt(dstr, len, hdr);
    route_header(hdr, r.remote_call, r.remote_module, true);
    frame_out f(hdr, DSVT_HEADER_LEN);
    send_to_link(f, r, 5);
}

void voice(const datagram &d) {
    const unsigned char *dstr = d.bytes;
    const int len = d.length;
    unsigned char frame[DSVT_VOICE_LEN];
    dstr_to_dsvt(dstr, len, frame);
    const bool last = (dstr[DSTR_SEQ] & SEQ_END) != 0;
    const bool own_stream = stream_owned(dstr + DSTR_STREAMID, nullptr);
    on_air_frame(dstr + DSTR_STREAMID, last);
    // A transmission recorded for its echo is meant for the sender alone.
    const bool echoed = echo_is_recording(dstr + DSTR_STREAMID);
    const bool kept_here = withheld(dstr + DSTR_STREAMID);
    // Stream id 0 names no stream: its frames go to nobody, as link_fed_by finds no link.
    const bool no_stream = dstr[DSTR_STREAMID] == 0 && dstr[DSTR_STREAMID + 1] == 0;
    if (echoed) echo_frame(frame);

    if (!echoed) {
        frame_out f(frame, DSVT_VOICE_LEN);
        if (!kept_here && !no_stream) send_to_inbound(f, 1);
        if (link_record *r = kept_here ? nullptr : link_fed_by(dstr + DSTR_STREAMID, nullptr)) {
            send_to_link(f, *r, 1);
            if (last) {
                static const unsigned char none[2] = {0, 0};
                link_feed(*r, none);
            }
        }
        if (last && own_stream) stream_end(dstr + DSTR_STREAMID);
    }  // the frame's sends leave here, before the log line and the acknowledgement

    if (!last) return;
    if (cfg().QSO_DETAILS)
        log_line("END from local g2: cntr=%02x %02x, streamID=%d,%d, %d bytes\n", dstr[DSTR_CNTR], dstr[DSTR_CNTR + 1],
                dstr[DSTR_STREAMID], dstr[DSTR_STREAMID + 1], len);
    const int echo_module = echoed ? echo_end(dstr + DSTR_STREAMID) : -1;
    if (!cfg().RPTR_ACK) return;
    for (int i = 0; i < 3; ++i) {
        unsigned char *ack_stream = S().modules[i].ack_stream_id;
        if (std::memcmp(ack_stream, dstr + DSTR_STREAMID, 2) != 0) continue;
        if (i != echo_module) queue_ack(i);  // the echo answers in its place
        ack_stream[0] = ack_stream[1] = 0;
        break;
    }
}

}  // namespace

void rptr_receive(const datagram &d) {
    // Only the local gateway speaks to this socket.
    if (!same_host(d.from, E().local_gateway)) return;
    if (!is_dstr_frame(d.bytes, d.length)) return;
    if (d.length == DSTR_HEADER_LEN)
        header(d);
    else
        voice(d);
}
