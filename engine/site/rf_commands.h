// SPDX-License-Identifier: GPL-2.0-or-later
// Commands given by users on the air in the YOUR-call field: read into a site command,
// allowed by the air's rules (who may, through which gateway) and run by run_command.
#pragma once

// Interprets one 58-byte DSTR header heard on the module of index idx (-1: no module).
void rf_command(const unsigned char *dstr, int idx);
