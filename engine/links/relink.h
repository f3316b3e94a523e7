// SPDX-License-Identifier: GPL-2.0-or-later
// Home reflectors: each module with a home links to it at start-up, comes back to it after
// a lost link with a growing pause, and returns to it after quiet on the module.
#pragma once

// Before the loop: fills the home table from HOME_A..HOME_C and links each home module
// that the start-up link (module startup_module, or 0) does not take.
void relink_start(char startup_module);
// Once a second, from the tick.
void relink_tick();
// A user unlinked module idx on purpose.
void relink_user_unlinked(int idx);
// What the way home looks like for module idx: "none", "home", "elsewhere", "waiting",
// "retrying" or "unlinked by user".
const char *relink_state(int idx);

constexpr int RELINK_FIRST_PAUSE = 10;
constexpr int RELINK_MAX_PAUSE = 300;
