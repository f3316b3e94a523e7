// SPDX-License-Identifier: GPL-2.0-or-later
// The engine's two clocks, each injectable so tests drive them by hand.
//
// Every duration, time-out, retry and pacing is measured on clock_ms(), which follows
// CLOCK_MONOTONIC: a site that boots with an old date and has it stepped by NTP keeps its
// links, keepalives and watchdog. The wall clock only stamps log lines and is shown.
#pragma once

#include <cstdint>
#include <ctime>

// Milliseconds on the monotonic clock.
using clock_ms_fn = int64_t (*)();
void set_clock_ms(clock_ms_fn fn);  // nullptr restores CLOCK_MONOTONIC
int64_t clock_ms();

// Seconds since the epoch, for time stamps and what is shown; never for a duration.
using wall_clock_fn = time_t (*)();
void set_wall_clock(wall_clock_fn fn);  // nullptr restores the system's
time_t wall_now();
// Milliseconds since the epoch, for time stamps; a wall clock set by a test gives whole seconds.
int64_t wall_now_ms();
void clock_local(time_t t, struct tm *out);

// The wall time at which the monotonic instant at_ms falls (or fell), for showing a deadline.
time_t wall_at(int64_t at_ms);
