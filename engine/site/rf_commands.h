// SPDX-License-Identifier: GPL-2.0-or-later
// Commands given by users on the air in the YOUR-call field, and the same commands for
// the control socket, with the same log lines and announcements.
#pragma once

#include "links/link_request.h"

// Interprets one 58-byte DSTR header heard on the module of index idx (-1: no module).
void rf_command(const unsigned char *dstr, int idx);

// Links module idx (0..2) to module to_module of call (an 8-character gwy_list key), asked
// for by; a module that is linked already announces its link.
link_outcome command_link(int idx, const char *call, char to_module, const link_asker &by);
// Unlinks module idx (0..2), asked for by; false when it had no link (and "already
// unlinked" is announced).
bool command_unlink(int idx, const link_asker &by);
// Allows or forbids dongle users; forbidding removes those connected and returns how many.
int command_dongles(bool allow);
// Reloads the gateway list; false when the file could not be read and the old list stays.
bool command_reload_gateways();
