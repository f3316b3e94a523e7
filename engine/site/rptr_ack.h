// SPDX-License-Identifier: GPL-2.0-or-later
// The acknowledgement transmission sent after every local transmission.
#pragma once

#include "site/state.h"

// The fixed voice bytes of the acknowledgement's frames 0 to 8.
extern const unsigned char ack_voice[9];

// Queues the acknowledgement for module idx (0 to 2); its text tells the link state as it
// is now, whatever changes before it plays.
void queue_ack(int idx);
// Sends the acknowledgement's next frame; false after its last.
bool ack_step(transmission &t);

// The acknowledgement's header for module, with a fresh checksum.
void ack_header(unsigned char hdr[56], char module, const unsigned char sid[2]);
