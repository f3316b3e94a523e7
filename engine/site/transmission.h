// SPDX-License-Identifier: GPL-2.0-or-later
// Our own transmissions to the local gateway (announcements, acknowledgements, echoes),
// owned by the engine and played by the loop: each module's air carries one at a time,
// whole and in the order asked for; every frame goes out when it is due.
#pragma once

#include <cstddef>

#include "site/state.h"

// Takes t's place on its module's air; its turn starts at once when the air is free.
// False (t not taken) when TRANSMISSION_QUEUE_MAX transmissions already hold or wait for the module.
bool transmission_queue(transmission &&t);
// The loop's poller: starts the turns that came, sends the frames that are due and asks
// wake_by for the next due time.
void transmissions_run();
// The engine stops: every transmission and echo recording goes, unplayed.
void transmissions_drop_all();

// A stream id for a new stream of ours: not prev, and none of our transmissions uses it now.
void transmission_stream_id(unsigned char sid[2], const unsigned char prev[2]);
// One frame to the local gateway.
void transmission_send(const unsigned char *frame, size_t len);
