// SPDX-License-Identifier: GPL-2.0-or-later
// How long a test waits for an event at most. The bound only ends a wait that failed, so
// where everything runs slower (a cross build's tests under qemu-user) it is longer, by a
// factor the build sets; the tests' results stay the same.
#pragma once

#ifndef TALVEX_TEST_TIME_FACTOR
#define TALVEX_TEST_TIME_FACTOR 1
#endif

constexpr int event_wait_ms(int ms) { return ms <= 0 ? ms : ms * TALVEX_TEST_TIME_FACTOR; }
