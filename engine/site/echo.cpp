// SPDX-License-Identifier: GPL-2.0-or-later
#include "site/echo.h"

#include <cstring>
#include <string>

#include "core/clock.h"
#include "core/dvtool.h"
#include "core/frames.h"
#include "core/log.h"
#include "core/state.h"
#include "site/rptr_ack.h"
#include "site/transmission.h"
#include "site/voice_record.h"

namespace {

// D-STAR counts voice frames 0 to 20, the sync frame being 0.
constexpr int SEQ_CYCLE = 21;

// Ends a recording without queueing or logging anything. The name, callsign and stream id stay
// behind, so they count only while active is true.
void stop(echo_recording &r) {
    r.active = false;
    r.take = false;
    r.frames.clear();
}

int max_frames(const echo_recording &r) { return r.take ? TAKE_MAX_FRAMES : ECHO_MAX_FRAMES; }

// Queues the recording's frames for playback on its module, as the echo test does.
bool play_back(echo_recording &r, char module) {
    transmission t;
    t.kind = transmission_kind::echo;
    t.module = module;
    // Taken before stop, which clears the frames.
    t.frames = std::move(r.frames);
    stop(r);
    if (transmission_queue(std::move(t))) return true;
    log_line("Too many transmissions waiting for mod %c, echo not sent\n", module);
    return false;
}

}  // namespace

// Drops whatever recording the module had. A null take means an echo test; otherwise the phrase
// name is copied into the recording.
void recorder_start(int idx, const unsigned char sid[2], const char *my, const phrase_name *take) {
    if (idx < 0 || idx > 2) return;
    echo_recording &r = S().modules[idx].echo;
    stop(r);
    r.active = true;
    r.cut = false;
    r.take = take != nullptr;
    r.name = take ? *take : phrase_name{};
    r.last_frame_ms = clock_ms();
    std::memcpy(r.stream_id, sid, 2);
    std::memcpy(r.my, my, 8);
    r.my[8] = '\0';
    // Makes room for the longest recording at once, so that echo_frame's appends do not reallocate
    // in the middle of a stream. max_frames reads r.take, which must be set by now.
    r.frames.reserve(static_cast<size_t>(max_frames(r)) * ECHO_FRAME_BYTES);
}

void echo_start(int idx, const unsigned char sid[2], const char *my) {
    if (idx < 0 || idx > 2) return;
    echo_recording &r = S().modules[idx].echo;
    // Starting again here would lose the frames already kept.
    if (r.active && std::memcmp(r.stream_id, sid, 2) == 0) return;
    recorder_start(idx, sid, my, nullptr);
}

// The repeater's header path calls this before it reads the command, so an echo command in the
// same header finds the old recording gone. A repeated header of the stream being recorded changes
// nothing.
void echo_header(int idx, const unsigned char sid[2], const char *my) {
    if (idx < 0 || idx > 2) return;
    echo_recording &r = S().modules[idx].echo;
    if (r.active && std::memcmp(r.stream_id, sid, 2) != 0) {
        if (r.take) take_not_kept(idx, r, "another transmission began on the module");
        stop(r);
    }
    if (!r.active) take_begin(idx, sid, my);
}

void recorder_stop(int idx) {
    if (idx >= 0 && idx <= 2) stop(S().modules[idx].echo);
}

bool echo_is_recording(const unsigned char sid[2]) {
    for (const module_site &m : S().modules)
        if (m.echo.active && std::memcmp(m.echo.stream_id, sid, 2) == 0) return true;
    return false;
}

// Appends the voice as one flat run of ECHO_FRAME_BYTES per frame, which echo_step indexes again
// by frame number. A stream that no module records is ignored.
void echo_frame(const unsigned char *dsvt) {
    for (int i = 0; i < 3; ++i) {
        echo_recording &r = S().modules[i].echo;
        if (!r.active || std::memcmp(r.stream_id, dsvt + DSVT_STREAMID, 2) != 0) continue;
        // Stamped before the silence and length tests, so frames that are not kept still show the
        // stream alive.
        r.last_frame_ms = clock_ms();
        // A take starts with the first word: the silence before it is not kept.
        if (r.take && r.frames.empty() && is_silent_voice(dsvt + DSVT_VOICE)) return;
        if (r.frames.size() < static_cast<size_t>(max_frames(r)) * ECHO_FRAME_BYTES) {
            r.frames.insert(r.frames.end(), dsvt + DSVT_VOICE, dsvt + DSVT_VOICE + ECHO_FRAME_BYTES);
        } else if (!r.cut) {
            // Later frames are dropped and the cut is logged once; what was kept stays for
            // echo_end.
            r.cut = true;
            if (r.take)
                log_line("Recording %s on mod %c cut at %d frames (10 s)\n", phrase_text(r.name).c_str(), 'A' + i,
                         TAKE_MAX_FRAMES);
            else
                log_line("Echo: recording from %s on mod %c cut at %d frames (60 s)\n", call_cut(r.my).c_str(),
                         'A' + i, ECHO_MAX_FRAMES);
        }
        return;
    }
}

// With -1 the repeater side queues the ordinary acknowledgement, if RPTR_ACK is set, in place of a
// playback. That covers a take that could not be kept and a playback the queue refused.
int echo_end(const unsigned char sid[2]) {
    for (int i = 0; i < 3; ++i) {
        echo_recording &r = S().modules[i].echo;
        if (!r.active || std::memcmp(r.stream_id, sid, 2) != 0) continue;
        const char module = static_cast<char>('A' + i);
        if (r.take) {
            // What was kept is played back once, so the administrator hears it.
            if (!take_keep(i, r)) {
                stop(r);
                return -1;
            }
            return play_back(r, module) ? i : -1;
        }
        log_line("Echo: recorded %d frames from %s on mod %c\n", static_cast<int>(r.frames.size() / ECHO_FRAME_BYTES),
                call_cut(r.my).c_str(), module);
        return play_back(r, module) ? i : -1;
    }
    return -1;
}

// Sends one frame for each call, with t.sent as the state: 0 sends the header, and s sends voice
// frame s - 1.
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
    // An empty recording still sends one frame, marked as the end, so that the stream its header
    // opened is closed.
    const bool last = k + 1 >= n;
    unsigned char voice[DSVT_VOICE_LEN];
    dsvt_start(voice, sizeof voice, FRAME_TYPE_VOICE, t.stream_id);
    // The number wraps while k runs on: frame 20 is sent as 20 and frame 21 as 0.
    voice[DSVT_SEQ] = static_cast<unsigned char>(k % SEQ_CYCLE) | (last ? SEQ_END : 0);
    if (k < n) std::memcpy(voice + DSVT_VOICE, &t.frames[static_cast<size_t>(k) * ECHO_FRAME_BYTES], ECHO_FRAME_BYTES);
    transmission_send(voice, sizeof voice);
    ++t.sent;
    if (!last) return true;
    log_line("finished sending echo to mod:[%c]\n", t.module);
    return false;
}
