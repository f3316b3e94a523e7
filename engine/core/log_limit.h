// Log lines a stranger can make us write at will (a refused dongle, a refused link) go out
// at most once a minute per sender and kind; the rest are counted and reported in one line.
#pragma once

#include <ctime>

constexpr int LOG_LIMIT_SECONDS = 60;
// Senders tracked at once; more than that share one count.
constexpr size_t LOG_LIMIT_SENDERS = 256;

// Like traceit, for a line provoked by the sender at address text ip. fmt tells the kind of
// line apart; the message must end with its "\n". True when the line was written.
bool traceit_limited(const char *ip, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Reports the counts of every sender whose minute is over; called from the tick.
void log_limit_sweep();
