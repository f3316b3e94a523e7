// SPDX-License-Identifier: GPL-2.0-or-later
// What the access list decides for the links: a stream's header, and the dongle users
// connected when the list changes.
#pragma once

#include "core/peer.h"

// Whether a header's stream may pass, by its MY callsign (8 characters as the frame carries
// them): never a denied one, nor, from the network (network true), a blank one. A refusal is
// logged at most once a minute per sender. Called once per header, never per voice frame.
bool stream_header_allowed(const unsigned char *my, const peer_addr &from, bool network);
// After the list changed: removes every connected dongle user it now denies (by callsign or
// address), each logged and gone with the users' event reason "denied"; how many.
int dongles_recheck();
