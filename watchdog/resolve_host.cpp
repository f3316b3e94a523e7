// SPDX-License-Identifier: GPL-2.0-or-later
#include "resolve_host.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <time.h>

#include <cstdint>
#include <mutex>
#include <sstream>
#include <vector>

namespace {

// c-ares doubles the time-out on each retry: 1.5 s, then 3 s.
constexpr int TRY_TIMEOUT_MS = 1500;
// By these figures one server takes up to 1.5 + 3 = 4.5 s, just inside the 5 s of
// RESOLVE_LIMIT_MS.
constexpr int TRIES = 2;

int64_t mono_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One of the two queries of a lookup.
struct Pending {
    explicit Pending(int f) : family(f) {}
    int family;  // AF_INET asks A, AF_INET6 asks AAAA
    // Set by on_answer, or by resolve_host at the deadline; whichever comes first settles the
    // result.
    bool done = false;
    FamilyAddresses result;
};

void add_address(FamilyAddresses &f, int family, const void *addr) {
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(family, addr, text, sizeof text)) return;
    if (!f.text.empty()) f.text += ' ';
    f.text += text;
}

// c-ares calls this on the thread that drives the channel: from ares_process_fd, from ares_cancel,
// or from within ares_getaddrinfo itself. res belongs to the callback, so each path frees it.
void on_answer(void *arg, int status, int, ares_addrinfo *res) {
    Pending &p = *static_cast<Pending *>(arg);
    // The deadline has already settled this query; the late cancellation status must not replace
    // its reason.
    if (p.done) {
        if (res) ares_freeaddrinfo(res);
        return;
    }
    p.done = true;
    FamilyAddresses &r = p.result;
    // A null res or a failing status gives no nodes, so text stays empty.
    for (const ares_addrinfo_node *n = res && status == ARES_SUCCESS ? res->nodes : nullptr; n; n = n->ai_next) {
        if (n->ai_family == AF_INET && p.family == AF_INET)
            add_address(r, AF_INET, &reinterpret_cast<const sockaddr_in *>(n->ai_addr)->sin_addr);
        else if (n->ai_family == AF_INET6 && p.family == AF_INET6)
            add_address(r, AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(n->ai_addr)->sin6_addr);
    }
    if (res) ares_freeaddrinfo(res);
    // No data is an answer: the name has no address of this family.
    if (status == ARES_SUCCESS || status == ARES_ENODATA)
        r.known = true;
    else
        r.error = ares_strerror(status);
}

// The channel's sockets and what each waits for, as c-ares reports them.
struct ChannelSocket {
    ares_socket_t fd;
    short events;
};

// Keeps the list in step with c-ares, which calls this whenever its interest in a socket changes.
// With neither flag set the socket is finished with and its entry goes, so that poll is not given
// a closed descriptor.
void socket_state(void *data, ares_socket_t fd, int readable, int writable) {
    std::vector<ChannelSocket> &all = *static_cast<std::vector<ChannelSocket> *>(data);
    const short events = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
    for (auto it = all.begin(); it != all.end(); ++it) {
        if (it->fd != fd) continue;
        if (events == 0)
            all.erase(it);
        else
            it->events = events;
        // Leaves at once, since erase has made the iterator invalid.
        return;
    }
    if (events != 0) all.push_back({fd, events});
}

// Why a lookup that found no address failed, naming the family when the two differ.
std::string failure(const FamilyAddresses &ipv4, const FamilyAddresses &ipv6) {
    // Reached only when neither family gave an address. If A had no data and AAAA ran out of time,
    // the text is "no A record; AAAA query: no answer within 5 seconds"; an error shared by both
    // is given once.
    if (ipv4.known && ipv6.known) return "the answer holds no A or AAAA record";
    if (!ipv4.known && !ipv6.known && ipv4.error == ipv6.error) return ipv4.error;
    auto part = [](const char *type, const FamilyAddresses &f) {
        return f.known ? std::string("no ") + type + " record" : std::string(type) + " query: " + f.error;
    };
    return part("A", ipv4) + "; " + part("AAAA", ipv6);
}

// The resolver list in the comma form c-ares takes ("ip" or "ip:port").
std::string servers_csv(const std::string &resolvers) {
    // Splits on any run of white space, so "a  b:53" becomes "a,b:53". A blank list gives an empty
    // string.
    std::istringstream parts(resolvers);
    std::string r, csv;
    while (parts >> r) csv += (csv.empty() ? "" : ",") + r;
    return csv;
}

}  // namespace

std::string address_text(const FamilyAddresses &ipv4, const FamilyAddresses &ipv6) {
    // With one side empty, plain joining yields the other without a stray space.
    if (ipv4.text.empty() || ipv6.text.empty()) return ipv4.text + ipv6.text;
    return ipv4.text + " " + ipv6.text;
}

Lookup resolve_host(const std::string &host, const std::string &resolvers, int cancel_fd) {
    // ares_library_init is not safe to run from several threads at once. Its status is kept, so if
    // it fails every later lookup reports the same error.
    static std::once_flag lib_once;
    static int lib_status = ARES_SUCCESS;
    std::call_once(lib_once, [] { lib_status = ares_library_init(ARES_LIB_INIT_ALL); });
    Lookup failed;
    if (lib_status != ARES_SUCCESS) {
        failed.error = ares_strerror(lib_status);
        return failed;
    }

    // Must outlive the channel: ares_destroy closes sockets and may still call socket_state on
    // this list.
    std::vector<ChannelSocket> sockets;
    ares_options opts{};
    opts.timeout = TRY_TIMEOUT_MS;
    opts.tries = TRIES;
    opts.sock_state_cb = socket_state;
    opts.sock_state_cb_data = &sockets;
    // The servers only: no hosts file, no search domains.
    char dns_only[] = "b";
    opts.lookups = dns_only;
    opts.domains = nullptr;
    opts.ndomains = 0;
    ares_channel channel;
    // c-ares reads only the fields whose flag is given here; without ARES_OPT_DOMAINS the zero
    // count would be ignored and the system's search list used.
    int rc = ares_init_options(&channel, &opts,
                               ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB | ARES_OPT_LOOKUPS |
                                   ARES_OPT_DOMAINS);
    if (rc != ARES_SUCCESS) {
        failed.error = ares_strerror(rc);
        return failed;
    }
    const std::string csv = servers_csv(resolvers);
    // With an empty list the call is skipped and the channel keeps the system's servers.
    if (!csv.empty() && (rc = ares_set_servers_ports_csv(channel, csv.c_str())) != ARES_SUCCESS) {
        ares_destroy(channel);
        failed.error = std::string("resolver list: ") + ares_strerror(rc);
        return failed;
    }

    // One lookup per family, both at once, on a channel of its own: nothing cached before.
    Pending a(AF_INET), aaaa(AF_INET6);
    // A callback may run before ares_getaddrinfo returns, which is why the loop below tests done
    // before it first waits.
    for (Pending *p : {&a, &aaaa}) {
        ares_addrinfo_hints hints{};
        hints.ai_family = p->family;
        hints.ai_flags = ARES_AI_NOSORT;  // the answer's order
        ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, on_answer, p);
    }

    const int64_t deadline = mono_ms() + RESOLVE_LIMIT_MS;
    bool cancelled = false;
    while (!a.done || !aaaa.done) {
        // Built afresh each round, because processing can open and close sockets. The cancel
        // descriptor goes last, so the first n_ares entries are c-ares's and fds.back() is the
        // cancel one.
        std::vector<pollfd> fds;
        for (const ChannelSocket &s : sockets) fds.push_back(pollfd{s.fd, s.events, 0});
        const size_t n_ares = fds.size();
        if (cancel_fd >= 0) fds.push_back(pollfd{cancel_fd, POLLIN, 0});

        const int64_t left = deadline - mono_ms();
        timeval max_tv{static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000)};
        timeval tv;
        // Gives the sooner of c-ares's next time-out and the time left to the deadline.
        const timeval *t = ares_timeout(channel, left > 0 ? &max_tv : nullptr, &tv);
        int wait_ms = 0;
        // Microseconds are rounded up: 1 s and 200 us become 1001 ms. Rounded down, poll would
        // wake just short of the time-out and spin until it came.
        if (left > 0) wait_ms = t ? static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000) : static_cast<int>(left);
        const int ready = poll(fds.data(), fds.size(), wait_ms);

        if (cancel_fd >= 0 && ready > 0 && (fds.back().revents & (POLLIN | POLLHUP))) {
            cancelled = true;
            // Runs the outstanding callbacks before it returns, while a and aaaa still exist.
            ares_cancel(channel);
            break;
        }
        for (size_t i = 0; i < n_ares && ready > 0; ++i) {
            const short r = fds[i].revents;
            if (!r) continue;
            // Errors and hang-ups are passed on as readable, so that c-ares reads the socket and
            // meets the failure itself.
            ares_process_fd(channel, (r & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD,
                            (r & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD);
        }
        // Lets c-ares run its own retries and time-outs.
        ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        if ((!a.done || !aaaa.done) && mono_ms() >= deadline) {
            // Marked first, so that the cancelled callbacks leave these reasons.
            for (Pending *p : {&a, &aaaa}) {
                if (p->done) continue;
                p->done = true;
                p->result.error = "no answer within " + std::to_string(RESOLVE_LIMIT_MS / 1000) + " seconds";
            }
            ares_cancel(channel);
        }
    }
    ares_destroy(channel);

    if (cancelled) {
        // QueryWorker compares against this exact text to drop the result; change both together.
        failed.error = "cancelled";
        return failed;
    }
    Lookup result;
    result.ipv4 = a.result;
    result.ipv6 = aaaa.result;
    // One family with an address is enough. If the other's query failed, its known stays false,
    // which tells the caller that its addresses are unknown.
    result.ok = !result.ipv4.text.empty() || !result.ipv6.text.empty();
    if (!result.ok) result.error = failure(result.ipv4, result.ipv6);
    return result;
}
