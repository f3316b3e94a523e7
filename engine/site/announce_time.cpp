// SPDX-License-Identifier: GPL-2.0-or-later
#include "site/announce_time.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/clock.h"
#include "core/config.h"
#include "core/log.h"
#include "core/state.h"
#include "links/state.h"
#include "site/transmission.h"
#include "site/voice.h"

namespace {

constexpr int64_t HOUR_MS = 3600 * 1000;

// Rounds down on both sides of 1970, where plain division would round a negative time up: -1 s
// gives -((1 + 59) / 60) = -1, and -61 s gives -2.
int64_t minute_of(time_t t) {
    const int64_t s = static_cast<int64_t>(t);
    return s >= 0 ? s / 60 : -((-s + 59) / 60);
}

// Said within the last hour: a date set back by a few minutes must not say it again.
bool announced_lately(int64_t minute, int64_t now) {
    // An at_ms of 0 marks a slot not yet used.
    for (const time_announced &a : S().announced)
        if (a.at_ms != 0 && a.minute == minute && now - a.at_ms < HOUR_MS) return true;
    return false;
}

// Overwrites the oldest entry once the ring is full.
void remember(int64_t minute, int64_t now) {
    site_state &s = S();
    s.announced[s.announced_next] = {minute, now};
    s.announced_next = (s.announced_next + 1) % TIME_ANNOUNCED_KEPT;
}

// A stream in progress blocks the air outright; otherwise heard_ms and last_sent_ms must both be
// AIR_FREE_MS old. Heard at 10000, the air is busy at 12999 and free at 13000. A stamp of 0 does
// not block.
bool air_free(int idx, int64_t now) {
    const on_air_record &a = L().modules[idx].on_air;
    if (a.active || (a.heard_ms != 0 && now - a.heard_ms < AIR_FREE_MS)) return false;
    const module_site &m = S().modules[idx];
    return m.transmissions.empty() && (m.last_sent_ms == 0 || now - m.last_sent_ms >= AIR_FREE_MS);
}

void play_time(int idx, int hour, int minute) {
    transmission t;
    t.module = static_cast<char>('A' + idx);
    char text[32];
    // Fills the 20 bytes copied below: 09:05 gives 10 characters and %10s adds 10 blanks.
    std::snprintf(text, sizeof text, "TIME %02d:%02d%10s", hour, minute, "");
    std::memcpy(t.text, text, 20);
    t.has_text = true;
    voice_values v;
    v.hour = hour;
    v.minute = minute;
    std::string why;
    switch (voice_compose(sequence_kind::time, v, t, why)) {
    case compose_result::composed: break;
    case compose_result::no_sequence:
        log_line("Time %02d:%02d not announced on mod %c: the voice set has no time sequence\n", hour, minute, t.module);
        return;
    case compose_result::failed:
        log_line("Time %02d:%02d not announced on mod %c: %s\n", hour, minute, t.module, why.c_str());
        return;
    }
    // Read before the move, since the log line needs it afterwards.
    const char module = t.module;
    if (!transmission_queue(std::move(t)))
        log_line("Too many transmissions waiting for mod %c, time not announced\n", module);
}

}  // namespace

void announce_time_tick() {
    const config &c = cfg();
    if (!c.ANNOUNCE || c.ANNOUNCE_TIME == 0) return;
    site_state &s = S();
    const int64_t now = clock_ms();
    const int64_t minute = minute_of(wall_now());
    if (!s.time_started) {
        // The minute talvex starts in was not entered: it is not announced.
        s.time_started = true;
        s.time_minute_seen = minute;
    } else if (minute != s.time_minute_seen) {
        s.time_minute_seen = minute;
        struct tm lt {};
        clock_local(static_cast<time_t>(minute * 60), &lt);
        // Bit n of the mask stands for minute n of the local hour: bits 0 and 30 set announce at
        // :00 and :30.
        if ((c.ANNOUNCE_TIME >> lt.tm_min & 1) && !announced_lately(minute, now)) {
            remember(minute, now);
            // A time still waiting on a module is replaced, and the wait starts anew.
            for (module_site &m : s.modules) m.time = {true, lt.tm_hour, lt.tm_min, now};
        }
    }
    for (int i = 0; i < 3; ++i) {
        time_due &d = s.modules[i].time;
        if (!d.due) continue;
        // Tested before the air, so that a time too old is not spoken when the air frees late.
        if (now - d.since_ms > TIME_WAIT_MS) {
            d.due = false;
            log_line("Time %02d:%02d not announced on mod %c: its air was not free for a minute\n", d.hour, d.minute,
                     'A' + i);
            continue;
        }
        if (!air_free(i, now)) continue;
        // Cleared first: a time that cannot be composed or queued is logged once, not retried at
        // the next tick.
        d.due = false;
        play_time(i, d.hour, d.minute);
    }
}
