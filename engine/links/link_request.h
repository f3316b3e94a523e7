// SPDX-License-Identifier: GPL-2.0-or-later
// Outbound link requests.
#pragma once

#include <cstdint>

#include "core/events.h"

// What became of a link request.
enum class link_outcome {
    requested,       // the request is out
    waiting,         // it goes out once the host's address is known
    already_linked,  // the module is linked: nothing changed
    conflict,        // another module is linked to that system and module: nothing changed
    unknown_system,  // not in the gateway list: nothing changed
    refused,         // the local module is not A, B or C (logged): nothing changed
    no_ipv6,         // the system has only an IPv6 address and MY_TALVEX_IP6 is not set (logged): nothing changed
    denied,          // the access list denies the system, by its callsign or address (logged): nothing changed
};

// A request a user, the start-up, a home or an inbound's end asked for, or a try of a lost link.
enum class link_try { first, again };

// Links local module from_module to module to_module of call (an 8-character gwy_list key).
// A request that is not taken leaves the module's link, or its unanswered request, as it
// was; one that is taken replaces an unanswered request. Never waits: a host name without
// a known address keeps the module's record claimed and the first datagram goes out when
// the resolver answers. by: who asked, as the link's events tell it. A first request that is
// taken is the link the module wants from then on (relink); a try again looks the host name
// up afresh, as the system may have moved while it was away.
link_outcome request_link(char from_module, const char *call, char to_module, const link_asker &by = {},
                          link_try kind = link_try::first);

// From every pass of the loop: requests whose host's lookup has finished go out, or
// fail when it found no address.
void link_request_poll();
// From the tick: requests whose lookup has taken too long fail.
void link_request_expire(int64_t now_ms);
// At the loop's end: requests still waiting are dropped and their records freed.
void link_request_cancel_all();

// How long a link request waits for its host's address.
constexpr int LINK_RESOLVE_SECONDS = 5;
