// SPDX-License-Identifier: GPL-2.0-or-later
// The last-heard table: the 39 stations heard last, newest first, each once. The REF
// last-heard page, the status JSON, the dashboard and talvexctl all read it.
#pragma once

#include <ctime>

constexpr int LAST_HEARD_MAX = 39;

struct heard_entry {
    char call[9];  // the header's my field, 8 characters as received
    char rpt[9];   // the repeater field it came through
    time_t when;   // wall clock, as shown
    char module;   // the local module: the repeater field's eighth character
};

struct last_heard_table {
    heard_entry entries[LAST_HEARD_MAX];
    int count = 0;
};

// my (8 characters) heard through rpt (8 characters) now: it becomes the newest entry,
// taking the place of its older one; a new station beyond 39 pushes out the oldest. Two
// stations in the same second are both kept.
void update_lh(const char *my, const char *rpt);
