// SPDX-License-Identifier: GPL-2.0-or-later
// The recorder of local transmissions and its two uses: the echo test, played back on its
// module, and the takes of recorded phrases (voice_record), kept as files and played back.
#pragma once

#include "site/state.h"

// The command "       E" on module idx (0 to 2): the stream sid is recorded from now on.
// Its header repeated changes nothing.
void echo_start(int idx, const unsigned char sid[2], const char *my);
// Starts recording stream sid of MY callsign my on module idx: for its echo, or as a take of name.
void recorder_start(int idx, const unsigned char sid[2], const char *my, const phrase_name *take);
// Any local header: a recording on its module of another stream ends there, unplayed; a
// module armed for a phrase may take this stream as its take.
void echo_header(int idx, const unsigned char sid[2], const char *my);
// Whether the stream is being recorded; it then goes to no one else.
bool echo_is_recording(const unsigned char sid[2]);
// A local voice frame (DSVT) of a recorded stream, kept up to what the recording keeps.
void echo_frame(const unsigned char *dsvt);
// The recorded stream sid ended: its playback is queued on its module, whose index is
// returned; -1 when none was queued.
int echo_end(const unsigned char sid[2]);
// Sends the echo's next frame; false after its last.
bool echo_step(transmission &t);
// Drops module idx's recording unplayed.
void recorder_stop(int idx);
