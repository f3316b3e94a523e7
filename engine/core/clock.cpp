#include "core/clock.h"

#include <atomic>

namespace {
std::atomic<clock_fn> g_clock{nullptr};
std::atomic<clock_ms_fn> g_clock_ms{nullptr};
}  // namespace

void set_clock(clock_fn fn) { g_clock.store(fn); }

time_t clock_now() {
    clock_fn fn = g_clock.load();
    return fn ? fn() : time(nullptr);
}

long clock_us_until(time_t t) {
    if (g_clock.load()) return -1;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const long long us = (static_cast<long long>(t) - now.tv_sec) * 1000000LL - now.tv_nsec / 1000;
    return us < 0 ? 0 : static_cast<long>(us > 3600000000LL ? 3600000000LL : us);
}

void clock_local(time_t t, struct tm *out) { localtime_r(&t, out); }

void set_clock_ms(clock_ms_fn fn) { g_clock_ms.store(fn); }

int64_t clock_ms() {
    if (clock_ms_fn fn = g_clock_ms.load()) return fn();
    if (clock_fn fn = g_clock.load()) return static_cast<int64_t>(fn()) * 1000;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
