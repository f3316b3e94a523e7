// SPDX-License-Identifier: GPL-2.0-or-later
#include "core/peer.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Addresses that mean something only on one interface: theirs must go with them.
bool scoped(const unsigned char a[16]) {
    // The masks cover fe80 to febf (0xBF & 0xC0 is 0x80, while 0xC0 stays 0xC0) and multicast
    // whose low four bits are 2, such as ff02 and ff12.
    return (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) || (a[0] == 0xFF && (a[1] & 0x0F) == 0x02);
}

// An interface by name or by index; 0 when this machine has no such interface.
uint32_t interface_index(const char *name) {
    // Text starting with a digit is taken as an index and never as a name. if_indextoname serves
    // only to prove the index exists; "2x" fails because end does not reach the terminator.
    if (*name >= '0' && *name <= '9') {
        char *end = nullptr;
        const unsigned long n = std::strtoul(name, &end, 10);
        char known[IF_NAMESIZE];
        return *end == '\0' && n > 0 && n <= UINT32_MAX && if_indextoname(static_cast<unsigned>(n), known)
                   ? static_cast<uint32_t>(n)
                   : 0;
    }
    return if_nametoindex(name);
}

}  // namespace

bool peer_addr::operator==(const peer_addr &o) const {
    // All sixteen bytes are compared, so the twelve an IPv4 address does not use must stay zero,
    // as peer_ipv4 leaves them.
    return family == o.family && port == o.port && scope == o.scope && std::memcmp(addr, o.addr, sizeof addr) == 0;
}

bool peer_addr::operator<(const peer_addr &o) const {
    // Uses the same fields as ==, so an ordered container and == agree on what is one peer. The
    // port comes last, which keeps the peers of one host next to each other.
    if (family != o.family) return family < o.family;
    if (const int c = std::memcmp(addr, o.addr, sizeof addr)) return c < 0;
    if (scope != o.scope) return scope < o.scope;
    return port < o.port;
}

bool peer_from_sockaddr(const sockaddr *sa, socklen_t len, peer_addr &out) {
    // Cleared first, so a false return leaves nobody in out.
    out = peer_addr{};
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(sa);
        out = peer_ipv4(a->sin_addr, ntohs(a->sin_port));
        return true;
    }
    if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(sa);
        // The IPv4 address is in the last four of the sixteen bytes. Unwrapping it makes the peer
        // equal to the same one seen on an IPv4 socket.
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            in_addr v4;
            std::memcpy(&v4, a->sin6_addr.s6_addr + 12, 4);
            out = peer_ipv4(v4, ntohs(a->sin6_port));
            return true;
        }
        out.family = AF_INET6;
        out.port = ntohs(a->sin6_port);
        std::memcpy(out.addr, a->sin6_addr.s6_addr, 16);
        // A scope id reported with any other address is dropped, or one peer could compare as two.
        if (scoped(out.addr)) out.scope = a->sin6_scope_id;
        return true;
    }
    return false;
}

// Expects a valid peer: every family but IPv6 is written as IPv4. The returned length goes with
// the address into the socket call.
socklen_t peer_sockaddr(const peer_addr &p, socket_address &out) {
    // Only the bytes the family's address takes: this runs once per destination of a fan-out.
    if (p.family == AF_INET6) {
        sockaddr_in6 *a = &out.v6;
        std::memset(a, 0, sizeof *a);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(p.port);
        std::memcpy(a->sin6_addr.s6_addr, p.addr, 16);
        a->sin6_scope_id = p.scope;
        return sizeof *a;
    }
    sockaddr_in *a = &out.v4;
    std::memset(a, 0, sizeof *a);
    a->sin_family = AF_INET;
    a->sin_port = htons(p.port);
    // addr is already in network order and is copied as it is; only the port needs htons.
    std::memcpy(&a->sin_addr, p.addr, 4);
    return sizeof *a;
}

bool peer_parse(const char *text, int port, peer_addr &out) {
    out = peer_addr{};
    const char *percent = std::strchr(text, '%');
    in_addr v4;
    // An interface belongs to IPv6 alone, so text with a "%" is never tried as IPv4.
    if (!percent && inet_pton(AF_INET, text, &v4) == 1) {
        out = peer_ipv4(v4, port);
        return true;
    }
    char address[INET6_ADDRSTRLEN];
    // inet_pton gets only the part before "%", copied out because text cannot be cut in place.
    const size_t n = percent ? static_cast<size_t>(percent - text) : std::strlen(text);
    if (n >= sizeof address) return false;
    std::memcpy(address, text, n);
    address[n] = '\0';
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, address, &a.sin6_addr) != 1) return false;
    if (percent) {
        // Without this the interface would be silently dropped later, when peer_from_sockaddr
        // keeps it for scoped addresses alone.
        if (!scoped(a.sin6_addr.s6_addr)) return false;
        a.sin6_scope_id = interface_index(percent + 1);
        if (a.sin6_scope_id == 0) return false;
    }
    // The shared conversion gives typed addresses the same form as received ones, mapped IPv4
    // included.
    return peer_from_sockaddr(reinterpret_cast<const sockaddr *>(&a), sizeof a, out);
}

peer_addr peer_ipv4(in_addr a, int port) {
    peer_addr p;
    p.family = AF_INET;
    // The cast keeps the low 16 bits, so callers must pass 0 to 65535.
    p.port = static_cast<uint16_t>(port);
    std::memcpy(p.addr, &a, 4);
    return p;
}

bool same_host(const peer_addr &a, const peer_addr &b) {
    return a.family == b.family && a.scope == b.scope && std::memcmp(a.addr, b.addr, sizeof a.addr) == 0;
}

peer_addr host_of(const peer_addr &p) { return with_port(p, 0); }

peer_addr network_of(const peer_addr &p) {
    peer_addr n = host_of(p);
    // Clears bytes 8 to 15, leaving the 64-bit network. The scope stays, so the same link-local
    // network on two interfaces counts as two.
    if (n.family == AF_INET6) std::memset(n.addr + 8, 0, 8);
    return n;
}

peer_addr with_port(const peer_addr &p, int port) {
    peer_addr q = p;
    q.port = static_cast<uint16_t>(port);
    return q;
}

void peer_host_text(const peer_addr &p, char out[PEER_TEXT_MAX]) {
    if (!p.valid() || !inet_ntop(p.family, p.addr, out, PEER_TEXT_MAX)) {
        out[0] = '\0';
        return;
    }
    if (p.scope == 0) return;
    // The interface by name while it exists, else by the index the address was stored with.
    char name[IF_NAMESIZE];
    // The suffix overwrites the terminator. At most 45 characters of address, the "%" and 15 of
    // name, with a terminator, make 62 of the 63 bytes.
    const size_t at = std::strlen(out);
    if (if_indextoname(p.scope, name))
        std::snprintf(out + at, PEER_TEXT_MAX - at, "%%%s", name);
    else
        std::snprintf(out + at, PEER_TEXT_MAX - at, "%%%u", static_cast<unsigned>(p.scope));
}

std::string peer_host(const peer_addr &p) {
    char t[PEER_TEXT_MAX];
    peer_host_text(p, t);
    return t;
}

std::string peer_text(const peer_addr &p) {
    const std::string host = peer_host(p);
    const std::string port = std::to_string(p.port);
    // The brackets keep the port's colon apart from those of the IPv6 address.
    return p.family == AF_INET6 ? "[" + host + "]:" + port : host + ":" + port;
}
