/*
 * Looks up a host's IPv4 addresses with getaddrinfo and offers them one by one to a callback. One
 * function accepts the first address, the other stops at a match, and a failed lookup makes both
 * return false.
 */
#include "resolve.h"

#include <netdb.h>
#include <sys/socket.h>

namespace {
// Visits the IPv4 addresses of host until visit returns true; false when none did.
template <typename F>
bool each_ipv4(const char *host, F visit) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing an address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
    bool done = false;
    for (const addrinfo *a = res; a && !done; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr && a->ai_addrlen >= sizeof(sockaddr_in))
            done = visit(reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr);
    }
    freeaddrinfo(res);
    return done;
}
}  // namespace

// On false, out is left as it was.
bool resolve_ipv4(const char *host, in_addr &out) {
    return each_ipv4(host, [&](in_addr a) {
        out = a;
        return true;
    });
}

bool host_has_ipv4(const char *host, in_addr addr) {
    return each_ipv4(host, [&](in_addr a) { return a.s_addr == addr.s_addr; });
}
