// SPDX-License-Identifier: GPL-2.0-or-later
// The one place a site command runs, whichever front end read it: the air, the control
// socket or the dashboard. The log lines and announcements are the same for all of them.
#pragma once

#include "core/command_text.h"
#include "core/events.h"

// Where a command came from: who asked and, from the air, the header that carried it.
struct command_origin {
    link_asker by;
    const unsigned char *stream_id = nullptr;  // the air: the stream an echo records
    const char *my = nullptr;                  // the air: the MY call as received, for the log
};

// Runs c (read and allowed by its front end) and says what it came to.
command_outcome run_command(const site_command &c, const command_origin &from);
