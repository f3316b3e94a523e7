// SPDX-License-Identifier: GPL-2.0-or-later
// The local repeater side: streams delivered by the local G2 gateway.
#pragma once

#include "core/datagram.h"

// Handles one datagram of the local gateway's port; only the local gateway is heard.
void rptr_receive(const datagram &d);
