// SPDX-License-Identifier: GPL-2.0-or-later
#include "core/resolve.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/state.h"

namespace {

// A dynamic-DNS host may move; its address is asked again this often.
constexpr int REFRESH_SECONDS = 300;
// Lookups of the list run this many at a time, so a list of thousands of names
// never floods the network or the channel.
constexpr int MAX_RUNNING = 16;
// Per try; two tries bound a silent server to a few seconds.
constexpr int TRY_TIMEOUT_MS = 1500;
constexpr int TRIES = 2;

struct Query {
    Resolver *owner;
    std::string host;
};

}  // namespace

struct Resolver {
    ares_channel channel = nullptr;
    bool unavailable = false;  // the channel could not be made; reported once
    struct Known {
        std::vector<peer_addr> addrs;  // either family, port 0, in the order the answer gave them
        bool running = false;
        bool queued = false;
    };
    std::map<std::string, Known> hosts;
    std::deque<std::string> queue;
    // The channel's sockets and what each waits for, as c-ares reports them.
    struct Socket {
        ares_socket_t fd;
        bool read, write;
    };
    std::vector<Socket> sockets;
    std::vector<Socket> ready;  // those a wait found ready, kept to reuse its room
    int running = 0;
    int64_t last_refresh_ms = 0;
    bool refreshed = false;

    ~Resolver() {
        // Pending callbacks run now with ARES_EDESTRUCTION and touch nothing.
        if (channel) ares_destroy(channel);
    }
};

void ResolverDeleter::operator()(Resolver *r) const { delete r; }

namespace {

Resolver &resolver() {
    Engine &e = E();
    if (!e.resolver) e.resolver.reset(new Resolver());
    return *e.resolver;
}

void socket_state(void *data, ares_socket_t fd, int readable, int writable) {
    std::vector<Resolver::Socket> &all = static_cast<Resolver *>(data)->sockets;
    for (auto it = all.begin(); it != all.end(); ++it) {
        if (it->fd != fd) continue;
        if (!readable && !writable)
            all.erase(it);
        else
            *it = {fd, readable != 0, writable != 0};
        return;
    }
    if (readable || writable) all.push_back({fd, readable != 0, writable != 0});
}

bool open_channel(Resolver &r) {
    if (r.channel) return true;
    if (r.unavailable) return false;
    static std::once_flag lib_once;
    static int lib_status = ARES_SUCCESS;
    std::call_once(lib_once, [] { lib_status = ares_library_init(ARES_LIB_INIT_ALL); });

    ares_options opts{};
    opts.timeout = TRY_TIMEOUT_MS;
    opts.tries = TRIES;
    opts.sock_state_cb = socket_state;
    opts.sock_state_cb_data = &r;
    int status = lib_status;
    if (status == ARES_SUCCESS)
        status = ares_init_options(&r.channel, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB);
    const std::string &servers = E().dns_servers;
    if (status == ARES_SUCCESS && !servers.empty()) status = ares_set_servers_ports_csv(r.channel, servers.c_str());
    if (status != ARES_SUCCESS) {
        if (r.channel) ares_destroy(r.channel);
        r.channel = nullptr;
        r.unavailable = true;
        log_line("Host-name lookups are not available: %s\n", ares_strerror(status));
        return false;
    }
    return true;
}

void start_next(Resolver &r);

void answered(void *arg, int status, int, ares_addrinfo *res) {
    Query *q = static_cast<Query *>(arg);
    if (status == ARES_EDESTRUCTION) {
        if (res) ares_freeaddrinfo(res);
        delete q;
        return;
    }
    Resolver &r = *q->owner;
    const std::string host = q->host;
    delete q;
    --r.running;

    std::vector<peer_addr> addrs;
    if (status == ARES_SUCCESS && res) {
        for (const ares_addrinfo_node *n = res->nodes; n; n = n->ai_next) {
            peer_addr a;
            if (n->ai_addr && peer_from_sockaddr(n->ai_addr, static_cast<socklen_t>(n->ai_addrlen), a))
                addrs.push_back(host_of(a));
        }
    }
    if (res) ares_freeaddrinfo(res);

    Resolver::Known &k = r.hosts[host];
    k.running = false;
    // A failed refresh keeps the last addresses: a DNS outage must not drop a known system.
    if (!addrs.empty()) k.addrs = addrs;
    start_next(r);
}

void start(Resolver &r, const std::string &host) {
    Resolver::Known &k = r.hosts[host];
    k.queued = false;
    if (k.running) return;
    if (!open_channel(r)) return;
    k.running = true;
    ++r.running;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;  // A and AAAA in one lookup
    hints.ai_socktype = SOCK_DGRAM;
    // May answer at once (hosts file); answered() copes with either.
    ares_getaddrinfo(r.channel, host.c_str(), nullptr, &hints, answered, new Query{&r, host});
}

void start_next(Resolver &r) {
    while (r.running < MAX_RUNNING && !r.queue.empty()) {
        const std::string host = r.queue.front();
        r.queue.pop_front();
        auto it = r.hosts.find(host);
        if (it == r.hosts.end() || !it->second.queued) continue;  // dropped from the list meanwhile
        start(r, host);
    }
}

const std::vector<peer_addr> *known(const char *host) {
    Engine &e = E();
    if (!e.resolver) return nullptr;
    auto it = e.resolver->hosts.find(host);
    return it == e.resolver->hosts.end() ? nullptr : &it->second.addrs;
}

}  // namespace

bool literal_address(const char *host, peer_addr &out) { return peer_parse(host, 0, out); }

bool known_address(const char *host, int port, peer_addr &out) {
    peer_addr lit;
    if (literal_address(host, lit)) {
        out = with_port(lit, port);
        return true;
    }
    const std::vector<peer_addr> *a = known(host);
    if (!a || a->empty()) return false;
    const config &c = cfg();
    const bool v6_usable = c.MY_TALVEX_IP6.valid();
    const sa_family_t wanted = v6_usable && c.PREFER_IPV6 ? AF_INET6 : AF_INET;
    const peer_addr *pick = nullptr;
    for (const peer_addr &x : *a)
        if (x.family == wanted) {
            pick = &x;
            break;
        }
    // The other family when the wanted one has no address; an IPv6 one that cannot be used
    // is the caller's to refuse.
    if (!pick) pick = &a->front();
    out = with_port(*pick, port);
    return true;
}

bool known_host_has(const char *host, const peer_addr &addr) {
    peer_addr lit;
    if (literal_address(host, lit)) return same_host(lit, addr);
    const std::vector<peer_addr> *a = known(host);
    if (!a) return false;
    for (const peer_addr &x : *a)
        if (same_host(x, addr)) return true;
    return false;
}

void resolver_lookup(const char *host) { start(resolver(), host); }

bool resolver_pending(const char *host) {
    Engine &e = E();
    if (!e.resolver) return false;
    auto it = e.resolver->hosts.find(host);
    return it != e.resolver->hosts.end() && (it->second.running || it->second.queued);
}

void resolver_list_changed() { E().gwys_resolve_due = true; }

void resolver_tick(int64_t now_ms) {
    Engine &e = E();
    if (!e.gwys_resolve_due &&
        (!e.resolver || (e.resolver->refreshed && now_ms - e.resolver->last_refresh_ms < REFRESH_SECONDS * 1000)))
        return;
    e.gwys_resolve_due = false;

    std::set<std::string> names;
    for (const auto &kv : e.gwy_list) {
        const std::string &host = kv.second.host;
        peer_addr a;
        if (!literal_address(host.c_str(), a)) names.insert(host);
    }
    Resolver &r = resolver();
    r.last_refresh_ms = now_ms;
    r.refreshed = true;
    // Names no longer listed are forgotten, unless a lookup of theirs is on its way.
    for (auto it = r.hosts.begin(); it != r.hosts.end();) {
        if (!names.count(it->first) && !it->second.running)
            it = r.hosts.erase(it);
        else
            ++it;
    }
    for (const std::string &h : names) {
        Resolver::Known &k = r.hosts[h];
        if (k.running || k.queued) continue;
        k.queued = true;
        r.queue.push_back(h);
    }
    start_next(r);
}

void resolver_fds(fd_set &rd, fd_set &wr, int &maxfd) {
    Engine &e = E();
    if (!e.resolver || !e.resolver->channel) return;
    for (const Resolver::Socket &s : e.resolver->sockets) {
        if (s.read) FD_SET(s.fd, &rd);
        if (s.write) FD_SET(s.fd, &wr);
        if (s.fd > maxfd) maxfd = s.fd;
    }
}

void resolver_timeout(timeval &tv) {
    Engine &e = E();
    if (!e.resolver || !e.resolver->channel) return;
    timeval shorter;
    tv = *ares_timeout(e.resolver->channel, &tv, &shorter);  // tv itself when nothing is due sooner
}

void resolver_process(fd_set *rd, fd_set *wr) {
    Engine &e = E();
    if (!e.resolver || !e.resolver->channel) return;
    Resolver &r = *e.resolver;
    if (rd && wr) {
        // Answers may close or open sockets: the ready ones are taken first.
        r.ready.clear();
        for (const Resolver::Socket &s : r.sockets)
            if ((s.read && FD_ISSET(s.fd, rd)) || (s.write && FD_ISSET(s.fd, wr)))
                r.ready.push_back({s.fd, s.read && FD_ISSET(s.fd, rd), s.write && FD_ISSET(s.fd, wr)});
        for (const Resolver::Socket &s : r.ready)
            ares_process_fd(r.channel, s.read ? s.fd : ARES_SOCKET_BAD, s.write ? s.fd : ARES_SOCKET_BAD);
    }
    // Retries and time-outs fall due without any socket being ready.
    ares_process_fd(r.channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
}
