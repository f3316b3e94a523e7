#include "resolve_host.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <poll.h>
#include <time.h>

#include <cstdint>
#include <mutex>
#include <sstream>
#include <vector>

namespace {

// More A records than this for one dynamic host name are not expected.
constexpr int MAX_ADDRESSES = 32;
// c-ares doubles the time-out on each retry: 1.5 s, then 3 s.
constexpr int TRY_TIMEOUT_MS = 1500;
constexpr int TRIES = 2;

int64_t mono_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Pending {
    bool done = false;
    Lookup result;
};

void on_answer(void *arg, int status, int, unsigned char *abuf, int alen) {
    Pending &p = *static_cast<Pending *>(arg);
    if (p.done) return;
    p.done = true;
    if (status != ARES_SUCCESS) {
        p.result.error = ares_strerror(status);
        return;
    }
    ares_addrttl ttls[MAX_ADDRESSES];
    int n = MAX_ADDRESSES;
    const int rc = ares_parse_a_reply(abuf, alen, nullptr, ttls, &n);
    if (rc != ARES_SUCCESS) {
        p.result.error = ares_strerror(rc);
        return;
    }
    for (int i = 0; i < n; ++i) {
        char dotted[INET_ADDRSTRLEN];
        if (!inet_ntop(AF_INET, &ttls[i].ipaddr, dotted, sizeof dotted)) continue;
        if (!p.result.text.empty()) p.result.text += ' ';
        p.result.text += dotted;
    }
    if (p.result.text.empty()) {
        p.result.error = "the answer holds no A record";
        return;
    }
    p.result.ok = true;
}

// The resolver list in the comma form c-ares takes ("ip" or "ip:port").
std::string servers_csv(const std::string &resolvers) {
    std::istringstream parts(resolvers);
    std::string r, csv;
    while (parts >> r) csv += (csv.empty() ? "" : ",") + r;
    return csv;
}

}  // namespace

Lookup resolve_host(const std::string &host, const std::string &resolvers, int cancel_fd) {
    static std::once_flag lib_once;
    static int lib_status = ARES_SUCCESS;
    std::call_once(lib_once, [] { lib_status = ares_library_init(ARES_LIB_INIT_ALL); });
    Lookup failed;
    if (lib_status != ARES_SUCCESS) {
        failed.error = ares_strerror(lib_status);
        return failed;
    }

    ares_options opts{};
    opts.timeout = TRY_TIMEOUT_MS;
    opts.tries = TRIES;
    ares_channel channel;
    int rc = ares_init_options(&channel, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
    if (rc != ARES_SUCCESS) {
        failed.error = ares_strerror(rc);
        return failed;
    }
    const std::string csv = servers_csv(resolvers);
    if (!csv.empty() && (rc = ares_set_servers_ports_csv(channel, csv.c_str())) != ARES_SUCCESS) {
        ares_destroy(channel);
        failed.error = std::string("resolver list: ") + ares_strerror(rc);
        return failed;
    }

    // A plain query: no search domains, no hosts file; c-ares keeps no cache.
    Pending p;
    ares_query(channel, host.c_str(), ns_c_in, ns_t_a, on_answer, &p);

    const int64_t deadline = mono_ms() + RESOLVE_LIMIT_MS;
    bool timed_out = false, cancelled = false;
    while (!p.done) {
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        const int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
        std::vector<pollfd> fds;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short ev = 0;
            if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
            if (ev) fds.push_back(pollfd{socks[i], ev, 0});
        }
        const size_t n_ares = fds.size();
        if (cancel_fd >= 0) fds.push_back(pollfd{cancel_fd, POLLIN, 0});

        const int64_t left = deadline - mono_ms();
        timeval max_tv{static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000)};
        timeval tv;
        const timeval *t = ares_timeout(channel, left > 0 ? &max_tv : nullptr, &tv);
        int wait_ms = 0;
        if (left > 0) wait_ms = t ? static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000) : static_cast<int>(left);
        const int ready = poll(fds.data(), fds.size(), wait_ms);

        if (cancel_fd >= 0 && ready > 0 && (fds.back().revents & (POLLIN | POLLHUP))) {
            cancelled = true;
            ares_cancel(channel);
            break;
        }
        bool any = false;
        for (size_t i = 0; i < n_ares && ready > 0; ++i) {
            const short r = fds[i].revents;
            if (!r) continue;
            any = true;
            ares_process_fd(channel, (r & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD,
                            (r & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD);
        }
        // Lets c-ares run its own retries and time-outs.
        if (!any) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        if (!p.done && mono_ms() >= deadline) {
            timed_out = true;
            ares_cancel(channel);
        }
    }
    ares_destroy(channel);

    if (cancelled) {
        failed.error = "cancelled";
        return failed;
    }
    if (timed_out) {
        failed.error = "no answer within " + std::to_string(RESOLVE_LIMIT_MS / 1000) + " seconds";
        return failed;
    }
    return p.result;
}
