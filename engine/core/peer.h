// SPDX-License-Identifier: GPL-2.0-or-later
// Who is at the other end of a datagram: an address of either family, a port and, for a
// link-local IPv6 address, the interface it is on. Links, dongle users, stream owners and
// rate limits all hold one, and it prints the one text that logs, the status file, the
// status JSON, the dashboard and talvexctl show. The same type holds an address of ours
// (port 0): the one a peer's datagrams arrive at and our answers leave from.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

struct peer_addr {
    sa_family_t family = AF_UNSPEC;  // AF_INET, AF_INET6; AF_UNSPEC: nobody
    uint16_t port = 0;               // host order
    unsigned char addr[16]{};        // an IPv4 address takes the first four bytes
    uint32_t scope = 0;              // a link-local IPv6 address's interface index; 0 for any other

    bool valid() const { return family == AF_INET || family == AF_INET6; }
    bool operator==(const peer_addr &o) const;
    bool operator!=(const peer_addr &o) const { return !(*this == o); }
    bool operator<(const peer_addr &o) const;
};

// A socket address of either family, no larger than the larger of them (a fan-out keeps one
// per destination).
union socket_address {
    sockaddr sa;
    sockaddr_in v4;
    sockaddr_in6 v6;
};

// Longest text peer_host_text writes, with its terminator: an IPv6 address, "%" and an
// interface name.
constexpr int PEER_TEXT_MAX = 46 + 1 + 16;

// The sender a socket call filled in; an IPv4 address mapped into IPv6 becomes IPv4, and
// only a link-local address keeps its interface. False (out left as nobody) for any other
// family.
bool peer_from_sockaddr(const sockaddr *sa, socklen_t len, peer_addr &out);
// The socket address to send to; its length.
socklen_t peer_sockaddr(const peer_addr &p, socket_address &out);
// A numeric address text of either family and a port; a link-local IPv6 address may name
// its interface ("fe80::1%eth0", or by index, "fe80::1%2"). False for anything else, an
// interface this machine does not have, or an interface after an address that is not
// link-local.
bool peer_parse(const char *text, int port, peer_addr &out);
// An IPv4 address (network order) and a port.
peer_addr peer_ipv4(in_addr a, int port);

// The same address and the same port: the same peer.
inline bool same_peer(const peer_addr &a, const peer_addr &b) { return a == b; }
// The same address, whatever the ports.
bool same_host(const peer_addr &a, const peer_addr &b);
// The address alone (port 0): the key of a host.
peer_addr host_of(const peer_addr &p);
// The network the address counts as one host of where a stranger's reach is limited: an
// IPv6 /64 (anyone given one holds 2^64 addresses), an IPv4 address alone. Port 0.
peer_addr network_of(const peer_addr &p);
// The same peer at another port.
peer_addr with_port(const peer_addr &p, int port);

// The address as text ("127.0.0.1", "fd00::11", "fe80::1%eth0"); "" for nobody.
void peer_host_text(const peer_addr &p, char out[PEER_TEXT_MAX]);
std::string peer_host(const peer_addr &p);
// Address and port ("127.0.0.1:30001", "[fd00::11]:30001").
std::string peer_text(const peer_addr &p);
