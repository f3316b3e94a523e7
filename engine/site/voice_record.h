// SPDX-License-Identifier: GPL-2.0-or-later
// Recording phrases from the air: an administrator arms a recording of a named phrase on a
// module, and the next transmission there whose MY callsign is an administrator's becomes
// ANNOUNCE_DIR/NAME.dat, trimmed, written whole or not at all, and played back once.
#pragma once

#include "site/state.h"

// Arms module idx (0 to 2) for a take of name, replacing what was armed there; by_stream is
// the stream that asked from the air (nullptr: another front end). Null when armed, else why not.
const char *recording_arm(int idx, const phrase_name &name, const unsigned char *by_stream);
// What module idx is armed for; false when nothing is.
bool recording_armed(int idx, phrase_name &name, int64_t &until_ms);

// From the recorder: a local header on module idx; an armed module takes it when my is an
// administrator's.
void take_begin(int idx, const unsigned char sid[2], const char *my);
// From the recorder: the take ended with its last frame. Trims it and writes its file; true
// when kept, and r's frames are what was kept.
bool take_keep(int idx, echo_recording &r);
// From the recorder: a take that cannot be kept, and why.
void take_not_kept(int idx, const echo_recording &r, const char *reason);

// Once a second: armings that lapsed, takes whose stream stopped without its end.
void recordings_tick();
