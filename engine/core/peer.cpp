#include "core/peer.h"

#include <arpa/inet.h>

#include <cstring>

bool peer_addr::operator==(const peer_addr &o) const {
    return family == o.family && port == o.port && std::memcmp(addr, o.addr, sizeof addr) == 0;
}

bool peer_addr::operator<(const peer_addr &o) const {
    if (family != o.family) return family < o.family;
    if (const int c = std::memcmp(addr, o.addr, sizeof addr)) return c < 0;
    return port < o.port;
}

bool peer_from_sockaddr(const sockaddr *sa, socklen_t len, peer_addr &out) {
    out = peer_addr{};
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(sa);
        out = peer_ipv4(a->sin_addr, ntohs(a->sin_port));
        return true;
    }
    if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(sa);
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            in_addr v4;
            std::memcpy(&v4, a->sin6_addr.s6_addr + 12, 4);
            out = peer_ipv4(v4, ntohs(a->sin6_port));
            return true;
        }
        out.family = AF_INET6;
        out.port = ntohs(a->sin6_port);
        std::memcpy(out.addr, a->sin6_addr.s6_addr, 16);
        return true;
    }
    return false;
}

socklen_t peer_sockaddr(const peer_addr &p, socket_address &out) {
    // Only the bytes the family's address takes: this runs once per destination of a fan-out.
    if (p.family == AF_INET6) {
        sockaddr_in6 *a = &out.v6;
        std::memset(a, 0, sizeof *a);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(p.port);
        std::memcpy(a->sin6_addr.s6_addr, p.addr, 16);
        return sizeof *a;
    }
    sockaddr_in *a = &out.v4;
    std::memset(a, 0, sizeof *a);
    a->sin_family = AF_INET;
    a->sin_port = htons(p.port);
    std::memcpy(&a->sin_addr, p.addr, 4);
    return sizeof *a;
}

bool peer_parse(const char *text, int port, peer_addr &out) {
    out = peer_addr{};
    in_addr v4;
    if (inet_pton(AF_INET, text, &v4) == 1) {
        out = peer_ipv4(v4, port);
        return true;
    }
    in6_addr v6;
    if (inet_pton(AF_INET6, text, &v6) != 1) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = v6;
    return peer_from_sockaddr(reinterpret_cast<const sockaddr *>(&a), sizeof a, out);
}

peer_addr peer_ipv4(in_addr a, int port) {
    peer_addr p;
    p.family = AF_INET;
    p.port = static_cast<uint16_t>(port);
    std::memcpy(p.addr, &a, 4);
    return p;
}

bool same_host(const peer_addr &a, const peer_addr &b) {
    return a.family == b.family && std::memcmp(a.addr, b.addr, sizeof a.addr) == 0;
}

peer_addr host_of(const peer_addr &p) { return with_port(p, 0); }

peer_addr with_port(const peer_addr &p, int port) {
    peer_addr q = p;
    q.port = static_cast<uint16_t>(port);
    return q;
}

void peer_host_text(const peer_addr &p, char out[PEER_TEXT_MAX]) {
    if (!p.valid() || !inet_ntop(p.family, p.addr, out, PEER_TEXT_MAX)) out[0] = '\0';
}

std::string peer_host(const peer_addr &p) {
    char t[PEER_TEXT_MAX];
    peer_host_text(p, t);
    return t;
}

std::string peer_text(const peer_addr &p) {
    const std::string host = peer_host(p);
    const std::string port = std::to_string(p.port);
    return p.family == AF_INET6 ? "[" + host + "]:" + port : host + ":" + port;
}
