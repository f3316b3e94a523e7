// SPDX-License-Identifier: GPL-2.0-or-later
#include "site/transmission.h"

#include <cstring>

#include "core/clock.h"
#include "core/config.h"
#include "core/net.h"
#include "core/state.h"
#include "site/announce.h"
#include "site/echo.h"
#include "site/rptr_ack.h"
#include "site/voice.h"

namespace {

// Sends t's next frame; false when t is over.
bool step(transmission &t) {
    switch (t.kind) {
    case transmission_kind::announcement: return announcement_step(t);
    case transmission_kind::ack: return ack_step(t);
    case transmission_kind::echo: return echo_step(t);
    case transmission_kind::composed: return voice_step(t);
    }
    // Only a value outside the enum gets here; it counts as over, so it cannot block the queue.
    return false;
}

void start_turn(transmission &t, int64_t now) {
    t.started = true;
    // DELAY_BEFORE is in seconds and due_ms in milliseconds: 2 puts the first frame 2000 ms after
    // now.
    t.due_ms = now + static_cast<int64_t>(cfg().DELAY_BEFORE) * 1000;
}

// Each frame is due DELAY_BETWEEN after the one before; a loop held up past that catches
// up by one frame, never by a burst.
int64_t next_due(int64_t due, int64_t now) {
    // Counted from the due time, not from now, so small delays do not add up. With DELAY_BETWEEN
    // 20 and a frame due at 1000, sending at 1005 gives 1020, and sending at 1100 gives 1100.
    const int64_t next = due + cfg().DELAY_BETWEEN;
    return next < now ? now : next;
}

bool in_use(const unsigned char sid[2]) {
    for (const module_site &m : S().modules)
        for (const transmission &t : m.transmissions)
            if (t.started && std::memcmp(t.stream_id, sid, 2) == 0) return true;
    return false;
}

}  // namespace

bool transmission_queue(transmission &&t) {
    const int idx = module_index(t.module);
    if (idx < 0) return false;
    auto &q = S().modules[idx].transmissions;
    // A refused t has not been moved from and is still the caller's.
    if (q.size() >= TRANSMISSION_QUEUE_MAX) return false;
    q.push_back(std::move(t));
    // Only a transmission that finds the air free starts here; the others start in
    // transmissions_run once they reach the front.
    if (q.size() == 1) {
        start_turn(q.front(), clock_ms());
        wake_by(q.front().due_ms);
    }
    return true;
}

void transmissions_run() {
    const int64_t now = clock_ms();
    for (module_site &m : S().modules) {
        auto &q = m.transmissions;
        while (!q.empty()) {
            transmission &t = q.front();
            if (!t.started) start_turn(t, now);
            if (t.due_ms > now) {
                wake_by(t.due_ms);
                break;
            }
            m.last_sent_ms = now;
            if (step(t)) {
                t.due_ms = next_due(t.due_ms, now);
                wake_by(t.due_ms);
                break;
            }
            // t is gone after this. The loop goes round with the same now, so the next one waits
            // its own DELAY_BEFORE, or sends in this pass if that is 0.
            q.pop_front();  // over: the next one's turn starts now
        }
    }
}

void transmissions_drop_all() {
    site_state &s = S();
    for (module_site &m : s.modules) {
        // Destroying a transmission also closes the file it was playing, through FileCloser.
        m.transmissions.clear();
        echo_recording &r = m.echo;
        r.active = false;
        r.frames.clear();
        r.frames.shrink_to_fit();
    }
}

// prev may be null when there is no earlier stream to differ from. The low byte goes first: 0x1234
// becomes 0x34, 0x12.
void transmission_stream_id(unsigned char sid[2], const unsigned char prev[2]) {
    unsigned char id[2];
    do {
        const unsigned v = S().transmission_ids() & 0xFFFF;
        id[0] = static_cast<unsigned char>(v & 0xFF);
        id[1] = static_cast<unsigned char>(v >> 8);
    } while ((prev && std::memcmp(id, prev, 2) == 0) || in_use(id));
    std::memcpy(sid, id, 2);
}

void transmission_send(const unsigned char *frame, size_t len) { send_to_gateway(frame, len); }
