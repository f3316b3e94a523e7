// SPDX-License-Identifier: GPL-2.0-or-later
#include "core/last_heard.h"

#include <cstring>

#include "core/state.h"

void update_lh(const char *my, const char *rpt) {
    last_heard_table &t = E().last_heard;
    // The entry that makes way: the station's own, else (when full) the oldest.
    int gone = t.count < LAST_HEARD_MAX ? t.count : LAST_HEARD_MAX - 1;
    for (int i = 0; i < t.count; ++i)
        if (std::memcmp(t.entries[i].call, my, 8) == 0) gone = i;
    if (gone == t.count) ++t.count;
    std::memmove(&t.entries[1], &t.entries[0], static_cast<size_t>(gone) * sizeof t.entries[0]);
    heard_entry &h = t.entries[0];
    std::memcpy(h.call, my, 8);
    h.call[8] = '\0';
    std::memcpy(h.rpt, rpt, 8);
    h.rpt[8] = '\0';
    h.when = wall_now();
    h.module = rpt[7];
}
