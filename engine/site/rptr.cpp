#include "site/rptr.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/frames.h"
#include "core/last_heard.h"
#include "core/log.h"
#include "core/net.h"
#include "core/on_air.h"
#include "core/state.h"
#include "links/peer_send.h"
#include "site/echo.h"
#include "site/rf_commands.h"
#include "site/rptr_ack.h"

namespace {

void send_to_inbound(frame_out &f, int copies) {
    for (const auto &kv : E().inbound_list) send_frame(f, proto_of(*kv.second), kv.second->addr, copies);
}

void header(const unsigned char *dstr, int len) {
    Engine &e = E();
    if (e.QSO_DETAILS) {
        char ip[16];
        ip_text(e.fromRptr, ip);
        traceit("START from local g2: cntr=%02x %02x, streamID=%d,%d, flags=%02x:%02x:%02x, my=%.8s, sfx=%.4s, "
                "ur=%.8s, rpt1=%.8s, rpt2=%.8s, %d bytes fromIP=%s\n",
                dstr[DSTR_CNTR], dstr[DSTR_CNTR + 1], dstr[DSTR_STREAMID], dstr[DSTR_STREAMID + 1], dstr[DSTR_FLAGS],
                dstr[DSTR_FLAGS + 1], dstr[DSTR_FLAGS + 2], reinterpret_cast<const char *>(dstr + DSTR_MY),
                reinterpret_cast<const char *>(dstr + DSTR_SFX), reinterpret_cast<const char *>(dstr + DSTR_UR),
                reinterpret_cast<const char *>(dstr + DSTR_RPT1), reinterpret_cast<const char *>(dstr + DSTR_RPT2), len,
                ip);
    }

    // The local repeater's stream id is its own: no peer may feed or end this stream.
    stream_claim(dstr + DSTR_STREAMID, nullptr);
    const char module = static_cast<char>(dstr[DSTR_RPT1 + 7]);
    const int idx = module_index(module);
    if (idx >= 0) {
        update_lh(reinterpret_cast<const char *>(dstr + DSTR_MY), reinterpret_cast<const char *>(dstr + DSTR_RPT1));
        std::memcpy(e.tracing[idx], dstr + DSTR_STREAMID, 2);
        air_start(idx, dstr + DSTR_STREAMID, reinterpret_cast<const char *>(dstr + DSTR_MY), nullptr);
        echo_header(idx, dstr + DSTR_STREAMID);
    }

    rf_command(dstr, idx);

    unsigned char hdr[DSVT_HEADER_LEN];
    // A transmission recorded for its echo is meant for the sender alone.
    if (!e.inbound_list.empty() && !echo_is_recording(dstr + DSTR_STREAMID)) {
        dstr_to_dsvt(dstr, len, hdr);
        set_call_module(hdr + DSVT_RPT2, e.OWNER, module);
        set_call_module(hdr + DSVT_RPT1, e.OWNER, 'G');
        std::memcpy(hdr + DSVT_UR, "CQCQCQ  ", 8);
        header_crc(hdr);
        frame_out f(hdr, DSVT_HEADER_LEN);
        send_to_inbound(f, 5);
    }

    if (idx < 0) return;
    link_record &r = e.to_remote_g2[idx];
    if (!r.connected || std::memcmp(dstr + DSTR_RPT2, e.OWNER, 7) != 0 || dstr[DSTR_RPT2 + 7] != 'G' ||
        std::memcmp(dstr + DSTR_UR, "CQCQCQ", 6) != 0)
        return;
    std::memcpy(r.out_stream_id, dstr + DSTR_STREAMID, 2);
    dstr_to_dsvt(dstr, len, hdr);
    set_padded_call_module(hdr + DSVT_RPT2, r.remote_call, r.remote_module);
    set_padded_call_module(hdr + DSVT_RPT1, r.remote_call, 'G');
    std::memcpy(hdr + DSVT_UR, "CQCQCQ  ", 8);
    header_crc(hdr);
    frame_out f(hdr, DSVT_HEADER_LEN);
    send_frame(f, proto_of(r), r.remote_addr, 5);
}

void voice(const unsigned char *dstr, int len) {
    Engine &e = E();
    unsigned char frame[DSVT_VOICE_LEN];
    dstr_to_dsvt(dstr, len, frame);
    const bool last = (dstr[DSTR_SEQ] & SEQ_END) != 0;
    const bool own_stream = stream_owned(dstr + DSTR_STREAMID, nullptr);
    air_frame(dstr + DSTR_STREAMID, last);
    // A transmission recorded for its echo is meant for the sender alone.
    const bool echoed = echo_is_recording(dstr + DSTR_STREAMID);
    if (echoed) echo_frame(frame);

    if (!echoed) {
        frame_out f(frame, DSVT_VOICE_LEN);
        send_to_inbound(f, 1);
        for (link_record &r : e.to_remote_g2) {
            if (!r.connected || std::memcmp(r.out_stream_id, dstr + DSTR_STREAMID, 2) != 0) continue;
            send_frame(f, proto_of(r), r.remote_addr, 1);
            if (last) r.out_stream_id[0] = r.out_stream_id[1] = 0;
            break;
        }
        if (last && own_stream) stream_end(dstr + DSTR_STREAMID);
    }  // the frame's sends leave here, before the log line and the acknowledgement

    if (!last) return;
    if (e.QSO_DETAILS)
        traceit("END from local g2: cntr=%02x %02x, streamID=%d,%d, %d bytes\n", dstr[DSTR_CNTR], dstr[DSTR_CNTR + 1],
                dstr[DSTR_STREAMID], dstr[DSTR_STREAMID + 1], len);
    const int echo_module = echoed ? echo_end(dstr + DSTR_STREAMID) : -1;
    if (!e.RPTR_ACK) return;
    for (int i = 0; i < 3; ++i) {
        if (std::memcmp(e.tracing[i], dstr + DSTR_STREAMID, 2) != 0) continue;
        if (i != echo_module) queue_ack(i);  // the echo answers in its place
        e.tracing[i][0] = e.tracing[i][1] = 0;
        break;
    }
}

}  // namespace

void rptr_receive() {
    Engine &e = E();
    socklen_t fl = sizeof e.fromRptr;
    const ssize_t n =
        recvfrom(e.rptr_sock, e.readBuffer, 100, 0, reinterpret_cast<sockaddr *>(&e.fromRptr), &fl);
    if (n < 0) receive_failed("the local gateway port", errno);
    if (n <= 0) return;
    // Only the local gateway speaks to this socket.
    if (e.fromRptr.sin_family != AF_INET || !same_ip(e.fromRptr, e.toLocalg2)) return;
    const int len = static_cast<int>(n);
    if (!is_dstr_frame(e.readBuffer, len)) return;

    // Work on a copy: the command interpreter and the link code may use the shared buffers.
    unsigned char dstr[DSTR_HEADER_LEN];
    std::memcpy(dstr, e.readBuffer, len);
    if (len == DSTR_HEADER_LEN)
        header(dstr, len);
    else
        voice(dstr, len);
}
