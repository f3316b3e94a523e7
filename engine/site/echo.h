// SPDX-License-Identifier: GPL-2.0-or-later
// The echo test: a local transmission recorded and played back on its module.
#pragma once

#include "site/state.h"

// The command "       E" on module idx (0 to 2): the stream sid is recorded from now on.
// Its header repeated changes nothing.
void echo_start(int idx, const unsigned char sid[2], const char *my);
// Any local header: a recording on its module of another stream ends there, unplayed.
void echo_header(int idx, const unsigned char sid[2]);
// Whether the stream is being recorded; it then goes to no one else.
bool echo_is_recording(const unsigned char sid[2]);
// A local voice frame (DSVT) of a recorded stream, kept up to ECHO_MAX_FRAMES.
void echo_frame(const unsigned char *dsvt);
// The recorded stream sid ended: its playback is queued on its module, whose index is
// returned; -1 when none was queued.
int echo_end(const unsigned char sid[2]);
// Sends the echo's next frame; false after its last.
bool echo_step(transmission &t);
