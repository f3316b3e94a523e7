// SPDX-License-Identifier: GPL-2.0-or-later
// The dongle users: looked up by the sender's address, admitted, refreshed and removed. A
// user's record changes only through these functions.
#pragma once

#include "core/datagram.h"
#include "core/peer.h"
#include "core/proto.h"
#include "links/state.h"

// Why a user goes: each reason has its log line and its word in the users' events.
enum class dongle_end {
    remote,     // it disconnected
    repeater,   // a repeater links in from its address
    timeout,    // nothing heard from it for LINK_COUNTDOWN seconds
    denied,     // the access list now denies it
    forbidden,  // the administrators forbade dongles
    shutdown,   // the program stops: a REF user is told so
};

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
// A user logging in over either protocol from the datagram's sender: the same checks in the
// same order, with the same log lines, whichever protocol it came by: its callsign's form
// (never OWNER), the access list, ONLY_ADMIN_LOGIN, then room (MAX_DONGLES, the /64 limit,
// dongles forbidden), then an address already known. Who the user is decides before how
// busy the site is, so a user that can never log in is not told to try later. Admitted: logs
// "new CALL=...", shows it and returns it, answered from the address it dialled. Refused:
// logged (rate-limited per sender) and nullptr; the protocol gives its own refusal.
dongle_user *dongle_admit(const datagram &d, const char *call, dongle_kind kind);
// Heard from the user: it lives LINK_COUNTDOWN seconds more, at the port it came from,
// answered from the address it dialled.
void dongle_refresh(dongle_user &in, const datagram &d);
// The same, at the port and address it is known at (a datagram that does not move a user).
void dongle_refresh(dongle_user &in);
// The user's stream names module `module` of ours.
void dongle_talks_on(dongle_user &in, char module);
// The user's status replies are back within their rate at due_ms (clock_ms).
void dongle_status_due(dongle_user &in, int64_t due_ms);
// A second without the user gone (the tick); true when its time has run out.
bool dongle_count_down(dongle_user &in);
// Removes the user at it for why: its log line, its "disconnected" event, the goodbye a REF
// user is owed at shutdown, and the status. `by` names the repeater taking its address
// (dongle_end::repeater). Returns the entry after it.
dongle_user_map::iterator dongle_remove(dongle_user_map::iterator it, dongle_end why, const char *by = "");
// The same for the user at the sender's address; false when there is none.
bool dongle_remove(const peer_addr &from, dongle_end why, const char *by = "");
// The protocol of a user.
inline link_proto proto_of(const dongle_user &in) { return in.kind == dongle_kind::xrf ? link_proto::xrf : link_proto::ref; }
// Allows or forbids dongle users; forbidding removes those connected and returns how many.
int dongles_allow(bool allow);
