// SPDX-License-Identifier: GPL-2.0-or-later
// The watched host's A and AAAA records, through c-ares.
#pragma once

#include <string>

// What one of the two queries (A or AAAA) of a lookup found.
struct FamilyAddresses {
    // False when this family's query failed: its addresses are unknown, not absent.
    bool known = false;
    // The addresses in the answer's order, joined by single spaces; empty when the
    // name has none of this family. IPv6 addresses in their canonical text.
    std::string text;
    // Why this family's query failed.
    std::string error;
};

struct Lookup {
    // At least one family answered with an address.
    bool ok = false;
    FamilyAddresses ipv4, ipv6;
    // Why the lookup failed.
    std::string error;
};

// The addresses of both families as shown: IPv4 first, then IPv6, joined by single spaces.
std::string address_text(const FamilyAddresses &ipv4, const FamilyAddresses &ipv6);

// Limit of one lookup, retries included.
constexpr int RESOLVE_LIMIT_MS = 5000;

// Asks the servers of the resolver list (the system's when it is empty) for the
// A and the AAAA records of host at once, bypassing every cache. Waits at most
// RESOLVE_LIMIT_MS, or until cancel_fd (when not -1) becomes readable. An answer
// without an A or AAAA record is a failed lookup; so is one where the query of one
// family failed and the other found no address.
Lookup resolve_host(const std::string &host, const std::string &resolvers, int cancel_fd = -1);
