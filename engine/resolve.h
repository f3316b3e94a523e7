// Host-name lookup for the link protocols (blocking).
#pragma once

#include <netinet/in.h>

// The first IPv4 address of a host name or dotted address.
bool resolve_ipv4(const char *host, in_addr &out);
// Whether any IPv4 address of host equals addr.
bool host_has_ipv4(const char *host, in_addr addr);
