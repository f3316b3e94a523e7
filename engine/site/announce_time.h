// SPDX-License-Identifier: GPL-2.0-or-later
// The time on the hour: at the minutes ANNOUNCE_TIME lists, the local time is spoken from
// the voice set on every module whose air is free, never over a stream or a transmission of
// ours. It waits for the air at most a minute.
#pragma once

#include <cstdint>

// A module's air is free when no stream has gone to or come from it, ours included, for this long.
constexpr int64_t AIR_FREE_MS = 3000;
// A time announcement waits this long for a free air, then it is dropped.
constexpr int64_t TIME_WAIT_MS = 60000;

// Once a second: a new wall-clock minute that is listed makes the announcement due on every
// module; a due one plays where the air is free. A date stepped back never repeats a minute
// announced in the last hour; one stepped forward passes over the minutes it skips.
void announce_time_tick();
