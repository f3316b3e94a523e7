// The watched host's A records, through c-ares.
#pragma once

#include <string>

struct Lookup {
    bool ok = false;
    // The A records' addresses in the answer's order, joined by single spaces.
    std::string text;
    // Why the query failed.
    std::string error;
};

// Limit of one lookup, retries included.
constexpr int RESOLVE_LIMIT_MS = 5000;

// Asks the servers of the resolver list (the system's when it is empty) for the
// A records of host, bypassing every cache. Waits at most RESOLVE_LIMIT_MS, or
// until cancel_fd (when not -1) becomes readable. An answer without an A record
// is a failed query.
Lookup resolve_host(const std::string &host, const std::string &resolvers, int cancel_fd = -1);
