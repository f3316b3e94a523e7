// SPDX-License-Identifier: GPL-2.0-or-later
// Voice announcements played from DVTOOL files to the local gateway.
#pragma once

#include <cstdio>

#include "core/announce_request.h"
#include "site/state.h"

// Queues the playback of an announcement on its module when ANNOUNCE is set.
void audio_notify(const announcement &a);

// Takes an open DVTOOL file (t.path names it in the log) and checks its start; false, with
// the file closed and the fault logged, when it is no DVTOOL file.
bool announcement_open(transmission &t, FILE *f);
// Sends the announcement's next record (the first call opens the file); false when the
// playback is over.
bool announcement_step(transmission &t);
