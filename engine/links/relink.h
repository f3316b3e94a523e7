// SPDX-License-Identifier: GPL-2.0-or-later
// Links that come back: a module's link lost for any reason but a user's or an
// administrator's unlink is tried again with a jittered, growing pause until someone
// unlinks the module or links it elsewhere. Home reflectors: each module with a home links
// to it at start-up, and returns to it after quiet on the module.
#pragma once

#include <cstdint>

#include "core/events.h"
#include "links/link_record.h"

// Before the loop: fills the home table from HOME_A..HOME_C and links each home module
// that the start-up link (module startup_module, or 0) does not take.
void relink_start(char startup_module);
// Once a second, from the tick: the way home.
void relink_tick();
// From every pass of the loop: the tries that are due go out; the loop is asked to wake for the next.
void relink_timers();
// A user or an administrator unlinked module idx on purpose: its link is not tried again.
void relink_user_unlinked(int idx);
// What the way home looks like for module idx: "none", "home", "elsewhere", "waiting",
// "retrying" or "unlinked by user".
const char *relink_state(int idx);

// Whether module idx is without the link it wants and tries it again: lost, or not made.
bool relink_retrying(int idx);

// For request_link: module idx was asked for call's module to_module by `by`; whatever it
// wanted before is forgotten, and the back-off starts afresh.
void relink_wanted(int idx, const char *call, char to_module, const link_asker &by);
// For the link record's owner: the module's link came up, or an inbound system took the
// module (which then is linked elsewhere).
void relink_link_up(const link_record &r);
void relink_taken_inbound(int idx);
// For link_end, before the record is freed: plans the next try when the link is wanted still.
void relink_link_ended(const link_record &r, link_end_reason why);
// Whether the record is a try of a lost link, not yet answered.
bool relink_is_try(const link_record &r);

// The pause before the first try after a loss, and its bound; each planned pause is
// drawn between RETRY_JITTER_PERCENT below the value and the value itself.
constexpr int RETRY_FIRST_MS = 3000;
constexpr int RETRY_MAX_MS = 60000;
constexpr int RETRY_JITTER_PERCENT = 20;
