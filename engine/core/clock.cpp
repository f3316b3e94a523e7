// SPDX-License-Identifier: GPL-2.0-or-later
#include "core/clock.h"

#include <atomic>

namespace {
// Serves monotonic and wall time, from the system or from a replacement function when one is set.
// Each reader loads the pointer once into a local, so a reset between test and call cannot make it
// call null.
std::atomic<clock_ms_fn> g_clock_ms{nullptr};
std::atomic<wall_clock_fn> g_wall{nullptr};
}  // namespace

void set_clock_ms(clock_ms_fn fn) { g_clock_ms.store(fn); }

int64_t clock_ms() {
    if (clock_ms_fn fn = g_clock_ms.load()) return fn();
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void set_wall_clock(wall_clock_fn fn) { g_wall.store(fn); }

time_t wall_now() {
    wall_clock_fn fn = g_wall.load();
    return fn ? fn() : time(nullptr);
}

int64_t wall_now_ms() {
    if (wall_clock_fn fn = g_wall.load()) return static_cast<int64_t>(fn()) * 1000;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void clock_local(time_t t, struct tm *out) { localtime_r(&t, out); }

time_t wall_at(int64_t at_ms) {
    // 1500 ms ahead gives 2499 / 1000 = 2 seconds; 1500 ms ago gives -1, as division truncates
    // toward zero.
    const int64_t from_now = at_ms - clock_ms();
    // Rounded up: a deadline shown is never earlier than it is.
    return wall_now() + static_cast<time_t>(from_now >= 0 ? (from_now + 999) / 1000 : from_now / 1000);
}
