// SPDX-License-Identifier: GPL-2.0-or-later
// Log lines a stranger can make us write at will (a refused dongle, a refused link) go out
// at most once a minute per sender and kind; the rest are counted and reported in one line.
#pragma once

#include <cstddef>

#include "core/peer.h"

constexpr int LOG_LIMIT_SECONDS = 60;
// Senders tracked at once; more than that share one count.
constexpr size_t LOG_LIMIT_SENDERS = 256;

// Like log_line, for a line provoked by the sender (its address counts, not its port; of
// IPv6, its /64, which one stranger holds whole). fmt tells the kind of line apart; the
// message must end with its "\n". True when written.
bool log_line_limited(const peer_addr &from, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Reports the counts of every sender whose minute is over; called from the tick.
void log_limit_sweep();
