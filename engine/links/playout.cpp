// SPDX-License-Identifier: GPL-2.0-or-later
#include "links/playout.h"

#include <algorithm>
#include <cstring>

#include "core/clock.h"
#include "core/config.h"
#include "core/frames.h"
#include "core/net.h"
#include "core/state.h"
#include "links/state.h"
#include "links/streams.h"

namespace {

constexpr int FRAME_MS = 20;
constexpr int SUPERFRAME = 21;  // voice frames between two sync frames: seq runs 0..20
// Beyond the worst lateness seen, so a frame a little later still finds its slot.
constexpr int MARGIN_MS = 10;
// While the delay grows, a gap is this much longer than a frame: the air barely notices.
constexpr int STRETCH_STEP_MS = 4;
// Made-up frames in a row after which the stream has stopped: half a second of silence.
constexpr int FILLS_BEFORE_END = 25;


int bound_ms() { return cfg().AIR_BUFFER_MS; }

// The number in the stream of a frame with this seq that arrived now: of those its seq
// allows (21 apart), the one nearest to what is expected next, the frame after the newest
// or, after a silence, the one the stream's clock says is arriving now.
uint32_t number_of(const air_playout &p, unsigned char seq, int64_t now) {
    const int64_t by_clock = std::max<int64_t>(0, (now - p.header_ms) / FRAME_MS);
    const int64_t expected = std::max<int64_t>(p.newest + 1, by_clock);
    const int64_t base = expected - (expected % SUPERFRAME);
    int64_t n = base + (seq % SUPERFRAME);
    if (n - expected > SUPERFRAME / 2) n -= SUPERFRAME;
    if (expected - n > SUPERFRAME / 2) n += SUPERFRAME;
    return n < 0 ? 0 : static_cast<uint32_t>(n);
}

playout_slot &slot_of(air_playout &p, uint32_t n) { return p.slots[n % PLAYOUT_SLOTS]; }

// A frame of ours for a missing one: silence with its seq, the sync pattern on a sync frame.
void make_up(const air_playout &p, uint32_t n, bool last, unsigned char *v) {
    dsvt_start(v, DSVT_VOICE_LEN, FRAME_TYPE_VOICE, p.sid);
    std::memcpy(v + DSVT_AUX, p.aux, 3);
    v[DSVT_SEQ] = static_cast<unsigned char>((n % SUPERFRAME) | (last ? SEQ_END : 0));
    std::memcpy(v + DSVT_VOICE, AMBE_SILENCE, sizeof AMBE_SILENCE);
    const unsigned char *slow = n % SUPERFRAME == 0 ? SLOW_SYNC : SLOW_EMPTY;
    std::memcpy(v + DSVT_SLOW_DATA, slow, 3);
}

// The stream is over on this module; what it taught about the path is kept for the next.
void finish(air_playout &p) {
    p.active = false;
    std::memcpy(p.ended_sid, p.sid, 2);
    // A short stream says little about the path: it may only raise the estimate.
    p.path_ms = p.next >= 50 ? p.peak_ms : std::max(p.path_ms, p.peak_ms);
}

// Plays frame p.next; false when the stream ended with it.
bool play_next(air_playout &p) {
    playout_slot &s = slot_of(p, p.next);
    const bool held = s.filled && (s.frame[DSVT_SEQ] & 0x1F) == p.next % SUPERFRAME;
    bool ahead = false;  // frames still held after this one
    for (uint32_t k = 1; k < PLAYOUT_SLOTS && !ahead; ++k) {
        const playout_slot &o = slot_of(p, p.next + k);
        ahead = o.filled && (o.frame[DSVT_SEQ] & 0x1F) == (p.next + k) % SUPERFRAME;
    }
    bool last;
    if (held) {
        last = (s.frame[DSVT_SEQ] & SEQ_END) != 0;
        send_to_gateway(s.frame, DSVT_VOICE_LEN);
        p.fills_in_row = 0;
    } else {
        ++p.fills_in_row;
        last = !ahead && (p.stop_asked || p.fills_in_row >= FILLS_BEFORE_END);
        unsigned char v[DSVT_VOICE_LEN];
        make_up(p, p.next, last, v);
        send_to_gateway(v, DSVT_VOICE_LEN);
    }
    s.filled = false;
    ++p.next;
    if (last) finish(p);
    return !last;
}

void start(air_playout &p, const unsigned char *h, int64_t now) {
    p.active = true;
    std::memcpy(p.sid, h + DSVT_STREAMID, 2);
    std::memcpy(p.aux, h + DSVT_AUX, 3);
    p.next = 0;
    p.newest = 0;
    p.header_ms = p.last_arrival_ms = now;
    p.delay_ms = std::min(bound_ms(), p.path_ms + MARGIN_MS);
    // On the engine's one 20 ms grid: the modules' frames leave in the same pass of the loop.
    p.next_due_ms = (now + p.delay_ms + FRAME_MS - 1) / FRAME_MS * FRAME_MS;
    p.stretch_ms = 0;
    p.peak_ms = 0;
    p.fills_in_row = 0;
    p.stop_asked = false;
    for (playout_slot &s : p.slots) s.filled = false;
    wake_by(p.next_due_ms);
}

air_playout *playing(const unsigned char *sid) {
    for (module_links &m : L().modules)
        if (m.playout.active && std::memcmp(m.playout.sid, sid, 2) == 0) return &m.playout;
    return nullptr;
}

}  // namespace

void playout_header(int idx, const unsigned char *header) {
    if (idx < 0 || idx > 2 || bound_ms() == 0) {
        send_to_gateway(header, DSVT_HEADER_LEN);
        return;
    }
    air_playout &p = L().modules[idx].playout;
    if (p.active && std::memcmp(p.sid, header + DSVT_STREAMID, 2) == 0) return;  // a repeat
    const int64_t now = clock_ms();
    // A repeat that came after the stream's end; the id used again later is a new stream.
    if (!p.active && std::memcmp(p.ended_sid, header + DSVT_STREAMID, 2) == 0 && now - p.last_arrival_ms < STREAM_STOP_MS)
        return;
    if (p.active) {
        // A new stream on the module ends the one before it on the air at once, with one
        // end frame of ours: what it still held would only hold the new one up.
        unsigned char v[DSVT_VOICE_LEN];
        make_up(p, p.next, true, v);
        send_to_gateway(v, DSVT_VOICE_LEN);
        ++p.next;
        finish(p);
    }
    if (p.path_ms == 0 && p.header_ms == 0) p.path_ms = bound_ms();  // nothing known of the path yet
    send_to_gateway(header, DSVT_HEADER_LEN);
    start(p, header, now);
}

void playout_voice(const unsigned char *voice, bool after_end) {
    if (bound_ms() == 0) {
        if (!after_end) send_to_gateway(voice, DSVT_VOICE_LEN);
        return;
    }
    air_playout *found = playing(voice + DSVT_STREAMID);
    if (!found) return;  // late for a stream already ended on the air, or of none
    air_playout &p = *found;
    const int64_t now = clock_ms();
    p.last_arrival_ms = now;
    const uint32_t n = number_of(p, voice[DSVT_SEQ] & 0x1F, now);
    // How late the frame came on the stream's clock: the delay the path needs.
    const int64_t late = now - (p.header_ms + static_cast<int64_t>(n) * FRAME_MS);
    if (late > p.peak_ms) p.peak_ms = static_cast<int>(std::min<int64_t>(late, bound_ms()));
    // When its slot plays (played, for a frame behind the clock).
    const int64_t due = p.next_due_ms + (static_cast<int64_t>(n) - static_cast<int64_t>(p.next)) * FRAME_MS;
    if (n < p.next || due < now) {
        // Its slot is gone: the delay grows, so the next late frame finds its own.
        const int room = bound_ms() - p.delay_ms - p.stretch_ms;
        const int want = static_cast<int>(std::min<int64_t>(now - due + MARGIN_MS, room));
        if (want > 0) p.stretch_ms += want;
        if (n < p.next) {
            // The end came after its slot: the stream ends with what is still held.
            if (voice[DSVT_SEQ] & SEQ_END) p.stop_asked = true;
            return;
        }
    }
    if (n - p.next >= PLAYOUT_SLOTS) return;  // beyond any delay the bound allows
    playout_slot &s = slot_of(p, n);
    if (s.filled) return;  // a duplicate
    s.filled = true;
    p.newest = std::max(p.newest, n);
    std::memcpy(s.frame, voice, DSVT_VOICE_LEN);
}

void playout_stop(const unsigned char *stream_id) {
    if (air_playout *p = playing(stream_id)) p->stop_asked = true;
}

void playout_run() {
    const int64_t now = clock_ms();
    for (module_links &m : L().modules) {
        air_playout &p = m.playout;
        if (!p.active) continue;
        if (p.next_due_ms <= now) {
            if (!play_next(p)) continue;
            int step = FRAME_MS;
            if (p.stretch_ms > 0) {
                const int more = std::min(STRETCH_STEP_MS, p.stretch_ms);
                step += more;
                p.stretch_ms -= more;
                p.delay_ms += more;
            }
            // A loop held up catches up by one frame, never by a burst.
            p.next_due_ms = std::max(p.next_due_ms + step, now);
        }
        wake_by(p.next_due_ms);
    }
}

bool playout_busy(int idx) { return idx >= 0 && idx < 3 && L().modules[idx].playout.active; }
