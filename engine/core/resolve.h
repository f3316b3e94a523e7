// SPDX-License-Identifier: GPL-2.0-or-later
// Host-name lookups in the background: one c-ares channel, driven from the
// processing loop's select, and the addresses it knows for the gateway list's
// host names. Nothing here ever waits for an answer.
#pragma once

#include <netinet/in.h>
#include <sys/select.h>
#include <sys/time.h>

#include <cstdint>

#include "core/peer.h"

// A numeric address of either family (port 0); such hosts never reach the resolver.
bool literal_address(const char *host, peer_addr &out);
// The address a link to host goes to, at port; false when none is known yet. A numeric
// host is its own; of a name's addresses an IPv4 one, unless PREFER_IPV6 is set along with
// MY_TALVEX_IP6, and the other family when it has no address of the one chosen (so an
// IPv6 address that cannot be used comes back, for the caller to refuse).
bool known_address(const char *host, int port, peer_addr &out);
// Whether the sender's address is one of host's known addresses. Never starts a lookup.
bool known_host_has(const char *host, const peer_addr &addr);

// Starts a lookup of host name unless one is running or queued. A link request goes
// before the gateway list's queue.
void resolver_lookup(const char *host);
// Whether a lookup of host is running or queued; once it is not, known_address tells its answer.
bool resolver_pending(const char *host);

// The gateway list was (re)loaded: its host names are looked up again at the next tick.
void resolver_list_changed();
// From the tick: the list's names are looked up when it changed and every few minutes.
void resolver_tick(int64_t now_ms);

// The resolver's part in the loop's wait: its descriptors, a shorter time-out when it
// has one, and the work once the wait is over (fds null after a failed wait).
void resolver_fds(fd_set &rd, fd_set &wr, int &maxfd);
void resolver_timeout(timeval &tv);
void resolver_process(fd_set *rd, fd_set *wr);
