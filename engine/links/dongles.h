// SPDX-License-Identifier: GPL-2.0-or-later
// The dongle users: looked up by the sender's address, admitted, refreshed and removed.
#pragma once

#include "core/datagram.h"
#include "core/peer.h"
#include "core/proto.h"
#include "links/state.h"

// The user at the sender's address (any port), of either protocol; nullptr when none.
dongle_user *dongle_at(const peer_addr &from);
// Whether one more user from `from`, of either protocol, would exceed MAX_DONGLES (0 while
// the administrators forbid dongles) or, from IPv6, MAX_DONGLES_PER_PREFIX users of its /64.
bool dongles_full(const peer_addr &from);
// Why a refused user found no room, for its log line: "over the MAX_DONGLES limit of N" (N
// the users now), the per-/64 limit, or dongle connections disallowed by an administrator.
struct dongle_refusal {
    char text[80];
};
// dongles_full, saying why in *why when it is full.
bool dongle_no_room(const peer_addr &from, dongle_refusal *why);
// Admits a user of the given kind from the datagram's sender, answered from the address it
// dialled; logs "new CALL=..." and shows it. Nullptr, logged (rate-limited), when it cannot
// be added.
dongle_user *dongle_admit(const datagram &d, const char *call, dongle_kind kind);
// Heard from the user: it lives LINK_COUNTDOWN seconds more, at the port it came from,
// answered from the address it dialled.
void dongle_refresh(dongle_user &in, const datagram &d);
// The same, at the port and address it is known at (a datagram that does not move a user).
void dongle_refresh(dongle_user &in);
// A second without the user gone (the tick); true when its time has run out.
bool dongle_count_down(dongle_user &in);
// Removes the user at the sender's address, gone for reason (a word of the users' events:
// "remote", "repeater", ...); false when there is none.
bool dongle_remove(const peer_addr &from, const char *reason);
// The user is going for reason: its "disconnected" event (the caller removes it).
void dongle_gone(const dongle_user &in, const char *reason);
// The protocol of a user.
inline link_proto proto_of(const dongle_user &in) { return in.kind == dongle_kind::xrf ? link_proto::xrf : link_proto::ref; }
// Allows or forbids dongle users; forbidding removes those connected and returns how many.
int dongles_allow(bool allow);
