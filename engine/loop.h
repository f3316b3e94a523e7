// The engine's one processing loop.
#pragma once

// Runs until keep_running is cleared: runit_start, then runit_pass repeatedly.
void runit();
// Before the loop: the time of the last tick and the start-up link.
void runit_start();
// One pass: the tick when the clock's second has moved on, a wait of up to
// wait_us microseconds (ended early by a datagram, the next tick, the resolver or
// engine_stop), then at most one datagram per readable socket.
// Returns false (and does nothing) when keep_running is cleared.
bool runit_pass(long wait_us = 20000);
// The once-a-second housekeeping.
void tick();
// A failed read of socket what: logged once per kind of error, never once per datagram;
// nothing waiting and errors a remote's closed port causes are no news.
void receive_failed(const char *what, int err);
