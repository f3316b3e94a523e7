// SPDX-License-Identifier: GPL-2.0-or-later
// The engine's one processing loop.
#pragma once

#include <cstdint>

// What a service manager wants to hear from the loop: it has started, it is still turning
// (once a second, from the tick, so a stuck loop falls silent) and it is stopping.
enum class loop_event { started, alive, stopping };
// The console program tells systemd; nothing is called while none is set.
void set_loop_observer(void (*observer)(loop_event));

// Runs until keep_running is cleared: loop_start, then loop_pass repeatedly.
void run_loop();
// Before the loop: the tick's clock and the start-up link.
void loop_start();
// One pass: the tick when a second has passed on the monotonic clock since the last, a wait
// of up to wait_us microseconds (ended early by a datagram, the next tick, a timer, the
// resolver or engine_stop), then at most one datagram per readable socket, each handed to
// its protocol's handler. Returns false (and does nothing) when keep_running is cleared.
bool loop_pass(int64_t wait_us = 20000);
// Reads one datagram of the engine socket sock (one of the protocols' or the local
// gateway's) and hands it to the handler of what that socket carries; false when nothing
// usable came.
bool serve_socket(int sock);
// The once-a-second housekeeping.
void tick();
// Near the end of every pass: whatever runs on the millisecond clock (clock_ms) does what is
// due and asks with wake_by for the loop's attention at its next due time.
void timers_run();
// The end of every pass: announcements asked for are handed to the player, and the
// status file and status JSON are written once when something they show changed (after
// a tick, the status JSON also when its content moved on or a stream keeps it fresh), and
// what happened goes to the MQTT broker.
void reports_flush(bool ticked);
