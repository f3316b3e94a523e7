// The engine's clock, injectable so tests drive time-outs without waiting.
#pragma once

#include <cstdint>
#include <ctime>

// Seconds since the epoch and local time from them.
using clock_fn = time_t (*)();
void set_clock(clock_fn fn);  // nullptr restores the system clock
time_t clock_now();
// Microseconds from now until the clock reaches the whole second t; -1 when the
// clock is injected (the caller then bounds its wait itself).
long clock_us_until(time_t t);
void clock_local(time_t t, struct tm *out);

// Milliseconds on a monotonic clock, for what must happen between the seconds (frames
// paced to the gateway, a stream that stopped). With only the seconds clock injected it
// follows that one (its seconds times 1000), so tests drive both with one hand.
using clock_ms_fn = int64_t (*)();
void set_clock_ms(clock_ms_fn fn);  // nullptr: the seconds clock's, or the system's
int64_t clock_ms();
