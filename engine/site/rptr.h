// SPDX-License-Identifier: GPL-2.0-or-later
// The local repeater side: streams delivered by the local G2 gateway.
#pragma once

#include "core/datagram.h"

// Handles one datagram of the local gateway's port; only the local gateway is heard.
void rptr_receive(const datagram &d);
// The loop's poller: a local stream whose frames stopped for STREAM_STOP_MS is ended
// towards the links and dongle users as if its last frame had come, with one of ours.
void rptr_run();
