// Outbound link requests.
#pragma once

#include <ctime>
#include <string>

// Links local module from_module to module to_module of call (an 8-character gwy_list key).
// Never waits: a host name without a known address keeps the module's record claimed
// and the first datagram goes out when the resolver answers.
void request_link(char from_module, const char *call, char to_module);

// From every pass of the loop: requests whose host's lookup has finished go out, or
// fail when it found no address.
void link_request_poll();
// From the tick: requests whose lookup has taken too long fail.
void link_request_expire(time_t now);
// At the loop's end: requests still waiting are dropped and their records freed.
void link_request_cancel_all();

// How long a link request waits for its host's address.
constexpr int LINK_RESOLVE_SECONDS = 5;
