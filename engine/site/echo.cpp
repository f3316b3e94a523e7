// SPDX-License-Identifier: GPL-2.0-or-later
#include "site/echo.h"

#include <cstring>
#include <string>

#include "core/frames.h"
#include "core/log.h"
#include "core/state.h"
#include "site/rptr_ack.h"
#include "site/transmission.h"

namespace {

// D-STAR counts voice frames 0 to 20, the sync frame being 0.
constexpr int SEQ_CYCLE = 21;

void stop(echo_recording &r) {
    r.active = false;
    r.frames.clear();
}

}  // namespace

void echo_start(int idx, const unsigned char sid[2], const char *my) {
    if (idx < 0 || idx > 2) return;
    echo_recording &r = S().modules[idx].echo;
    if (r.active && std::memcmp(r.stream_id, sid, 2) == 0) return;
    stop(r);
    r.active = true;
    r.cut = false;
    std::memcpy(r.stream_id, sid, 2);
    std::memcpy(r.my, my, 8);
    r.my[8] = '\0';
    r.frames.reserve(static_cast<size_t>(ECHO_MAX_FRAMES) * ECHO_FRAME_BYTES);
}

void echo_header(int idx, const unsigned char sid[2]) {
    if (idx < 0 || idx > 2) return;
    echo_recording &r = S().modules[idx].echo;
    if (r.active && std::memcmp(r.stream_id, sid, 2) != 0) stop(r);
}

bool echo_is_recording(const unsigned char sid[2]) {
    for (const module_site &m : S().modules)
        if (m.echo.active && std::memcmp(m.echo.stream_id, sid, 2) == 0) return true;
    return false;
}

void echo_frame(const unsigned char *dsvt) {
    for (int i = 0; i < 3; ++i) {
        echo_recording &r = S().modules[i].echo;
        if (!r.active || std::memcmp(r.stream_id, dsvt + DSVT_STREAMID, 2) != 0) continue;
        if (r.frames.size() < static_cast<size_t>(ECHO_MAX_FRAMES) * ECHO_FRAME_BYTES) {
            r.frames.insert(r.frames.end(), dsvt + DSVT_VOICE, dsvt + DSVT_VOICE + ECHO_FRAME_BYTES);
        } else if (!r.cut) {
            r.cut = true;
            log_line("Echo: recording from %s on mod %c cut at %d frames (60 s)\n", call_cut(r.my).c_str(), 'A' + i,
                    ECHO_MAX_FRAMES);
        }
        return;
    }
}

int echo_end(const unsigned char sid[2]) {
    for (int i = 0; i < 3; ++i) {
        echo_recording &r = S().modules[i].echo;
        if (!r.active || std::memcmp(r.stream_id, sid, 2) != 0) continue;
        const char module = static_cast<char>('A' + i);
        log_line("Echo: recorded %d frames from %s on mod %c\n", static_cast<int>(r.frames.size() / ECHO_FRAME_BYTES),
                call_cut(r.my).c_str(), module);
        transmission t;
        t.kind = transmission_kind::echo;
        t.module = module;
        t.frames = std::move(r.frames);
        stop(r);
        if (!transmission_queue(std::move(t))) {
            log_line("Too many transmissions waiting for mod %c, echo not sent\n", module);
            return -1;
        }
        return i;
    }
    return -1;
}

bool echo_step(transmission &t) {
    if (t.sent == 0) {
        transmission_stream_id(t.stream_id, nullptr);
        unsigned char hdr[DSVT_HEADER_LEN];
        ack_header(hdr, t.module, t.stream_id);
        transmission_send(hdr, sizeof hdr);
        ++t.sent;
        return true;
    }
    const int n = static_cast<int>(t.frames.size() / ECHO_FRAME_BYTES);
    const int k = t.sent - 1;
    const bool last = k + 1 >= n;
    unsigned char voice[DSVT_VOICE_LEN];
    dsvt_start(voice, sizeof voice, FRAME_TYPE_VOICE, t.stream_id);
    voice[DSVT_SEQ] = static_cast<unsigned char>(k % SEQ_CYCLE) | (last ? SEQ_END : 0);
    if (k < n) std::memcpy(voice + DSVT_VOICE, &t.frames[static_cast<size_t>(k) * ECHO_FRAME_BYTES], ECHO_FRAME_BYTES);
    transmission_send(voice, sizeof voice);
    ++t.sent;
    if (!last) return true;
    log_line("finished sending echo to mod:[%c]\n", t.module);
    return false;
}
