// SPDX-License-Identifier: GPL-2.0-or-later
// The status file: one line per dongle user and per connected link.
#pragma once

void print_status_file();

// While held, neither the status file nor the status JSON is written: a start owns them only
// once it holds its sockets, so a second start on the same configuration (or one refused)
// leaves the running site's files as they are.
void status_files_hold(bool held);
