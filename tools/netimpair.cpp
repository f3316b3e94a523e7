// SPDX-License-Identifier: GPL-2.0-or-later
// netimpair: a UDP proxy between talvex and one peer that behaves like a poor Internet
// path (loss, delay and jitter, reordering, duplication, outages), for tests and
// walk-throughs. Both directions suffer alike; a control socket or standard input
// changes the path while it runs.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "impair.h"

namespace {

// Relays datagrams between a fixed peer and whichever client last wrote to the listening socket,
// holding each in a lane until it is due. main() parses the options, binds the sockets and hands a
// proxy to run(), whose single thread does everything else, so the shared state needs no locks.
// Each pass of run() waits for input or the next due time, drains both data sockets into the
// lanes, runs waiting commands, and then sends what is due. That order matters: commands act after
// the traffic already received and before anything leaves.
const char USAGE[] =
    "netimpair - a UDP proxy that behaves like a poor Internet path\n"
    "\n"
    "usage: netimpair --listen ADDR:PORT --peer ADDR:PORT [options]\n"
    "\n"
    "  --listen ADDR:PORT    where the client (talvex) sends; answers go back from here\n"
    "  --peer ADDR:PORT      where its datagrams go\n"
    "  --upstream ADDR:PORT  the address datagrams to the peer leave from\n"
    "                        (default: the listen address, any port)\n"
    "  --loss PCT            datagrams lost (0 to 100)\n"
    "  --delay MS            delay of every datagram\n"
    "  --jitter MS           a uniform extra delay of 0 to MS; without --reorder\n"
    "                        no datagram overtakes the one sent before it\n"
    "  --reorder             each datagram its own delay, so they may overtake\n"
    "  --duplicate PCT       datagrams sent twice\n"
    "  --seed N              seed of the random choices (default 1)\n"
    "  --control ADDR:PORT   take one-line commands by UDP here (also on standard input):\n"
    "                        outage on|off, loss PCT, delay MS [JITTER], reorder on|off,\n"
    "                        duplicate PCT, stats; each is answered with one line\n";

struct address {
    sockaddr_storage sa{};
    socklen_t len = 0;
};

// Splits at the bracket or at the last colon: "[::1]:4000" gives host "::1" and port "4000". Only
// numeric addresses pass, so no name lookup can delay the start. On failure out is left as it was.
bool parse_address(const std::string &text, address &out) {
    std::string host, port;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos) return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    char *end = nullptr;
    const long p = strtol(port.c_str(), &end, 10);
    if (port.empty() || *end || p < 0 || p > 65535) return false;
    addrinfo hints{}, *res = nullptr;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_DGRAM;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
    memcpy(&out.sa, res->ai_addr, res->ai_addrlen);
    out.len = res->ai_addrlen;
    freeaddrinfo(res);
    return true;
}

// IPv6 addresses get brackets so the port can be told from the address, in the form
// parse_address() reads. Any family other than AF_INET is taken to be IPv6.
std::string show(const address &a) {
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (a.sa.ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&a.sa);
        inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        port = ntohs(v4->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&a.sa);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    port = ntohs(v6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

// Compares the raw socket address, so the port must match as well as the host, and for IPv6 the
// flow information and scope too.
bool same(const address &a, const sockaddr_storage &b, socklen_t blen) {
    return a.len == blen && memcmp(&a.sa, &b, blen) == 0;
}

void set_port(address &a, int port) {
    if (a.sa.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(&a.sa)->sin_port = htons(static_cast<uint16_t>(port));
    else
        reinterpret_cast<sockaddr_in6 *>(&a.sa)->sin6_port = htons(static_cast<uint16_t>(port));
}

// A bound non-blocking UDP socket, its bound address in `at` (for port 0); -1 on failure.
int open_bound(address &at) {
    // Non-blocking is essential: drain() reads until recvfrom() fails, and run() tries the sockets
    // without looking at which one poll reported.
    const int s = socket(at.sa.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    const int one = 1;
    // Keeps an IPv6 socket from also claiming the port for IPv4.
    if (at.sa.ss_family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // Asks for 1048576 bytes so that a burst can wait in the kernel between two passes. The result
    // is ignored because a smaller buffer still works.
    const int bytes = 1 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    if (bind(s, reinterpret_cast<const sockaddr *>(&at.sa), at.len) != 0) {
        close(s);
        return -1;
    }
    // getsockname() reads len as the room available and writes back the real length, so it has to
    // be reset to the full size first.
    at.len = sizeof at.sa;
    getsockname(s, reinterpret_cast<sockaddr *>(&at.sa), &at.len);
    return s;
}

// Monotonic time, so setting the system clock neither holds back nor releases queued datagrams.
int64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The handler does nothing but set this flag; run() tests it between passes.
volatile sig_atomic_t stop_asked = 0;
void on_stop(int) { stop_asked = 1; }

struct options {
    address listen, peer, upstream, control;
    bool has_upstream = false, has_control = false;
    impair::settings path;
    uint64_t seed = 1;
};

// False with a message on standard error when the arguments cannot be taken.
bool parse_options(int argc, char **argv, options &o) {
    bool has_listen = false, has_peer = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(USAGE, stdout);
            exit(0);
        }
        if (a == "--reorder") {
            o.path.reorder = true;
            continue;
        }
        // Everything below takes a value, so an option without one has to be handled above this
        // point or it would swallow the next argument.
        if (i + 1 >= argc) {
            fprintf(stderr, "netimpair: %s needs a value\n", a.c_str());
            return false;
        }
        const std::string v = argv[++i];
        bool good = true;
        if (a == "--listen") good = has_listen = parse_address(v, o.listen);
        else if (a == "--peer") good = has_peer = parse_address(v, o.peer);
        else if (a == "--upstream") good = o.has_upstream = parse_address(v, o.upstream);
        else if (a == "--control") good = o.has_control = parse_address(v, o.control);
        else if (a == "--loss") good = impair::parse_pct(v, o.path.loss_pct);
        else if (a == "--duplicate") good = impair::parse_pct(v, o.path.duplicate_pct);
        else if (a == "--delay") good = impair::parse_ms(v, o.path.delay_ms);
        else if (a == "--jitter") good = impair::parse_ms(v, o.path.jitter_ms);
        else if (a == "--seed") {
            char *end = nullptr;
            o.seed = strtoull(v.c_str(), &end, 10);
            good = !v.empty() && !*end;
        } else {
            fprintf(stderr, "netimpair: unknown option %s\n%s", a.c_str(), USAGE);
            return false;
        }
        if (!good) {
            fprintf(stderr, "netimpair: bad value for %s: %s\n", a.c_str(), v.c_str());
            return false;
        }
    }
    if (!has_listen || !has_peer) {
        fprintf(stderr, "netimpair: --listen and --peer are needed\n%s", USAGE);
        return false;
    }
    // Same host as the listening address, with port 0 so that bind() picks a free one.
    if (!o.has_upstream) {
        o.upstream = o.listen;
        set_port(o.upstream, 0);
    }
    return true;
}

// The state that the functions below share. client is learned from traffic and means nothing until
// has_client is set; a socket of -1 is not in use. stdin_line holds input that has not yet ended
// in a newline.
struct proxy {
    int listen_sock = -1, upstream_sock = -1, control_sock = -1;
    bool stdin_open = true;
    address peer;
    address client;
    bool has_client = false;
    impair::settings path;
    std::mt19937_64 rng;
    impair::lane up, down;  // up: client to peer; down: peer to client
    std::string stdin_line;
};

// Takes every datagram waiting on a data socket.
void drain(proxy &p, int sock, unsigned char *buf, size_t cap) {
    for (;;) {
        sockaddr_storage from{};
        // recvfrom() overwrites the length, so it is set afresh for each datagram.
        socklen_t flen = sizeof from;
        const ssize_t n = recvfrom(sock, buf, cap, 0, reinterpret_cast<sockaddr *>(&from), &flen);
        // An empty queue ends the loop here. A result of 0 is a valid empty datagram and is passed
        // on like the others.
        if (n < 0) return;
        // The latest sender becomes the client, so one that restarts on another port gets the
        // answers from then on. On the upstream socket, datagrams from anyone but the peer are
        // ignored and not counted.
        if (sock == p.listen_sock) {
            memcpy(&p.client.sa, &from, flen);
            p.client.len = flen;
            p.has_client = true;
            p.up.arrive(buf, static_cast<size_t>(n), now_ns(), p.path, p.rng);
        } else if (same(p.peer, from, flen)) {
            p.down.arrive(buf, static_cast<size_t>(n), now_ns(), p.path, p.rng);
        }
    }
}

// Runs one control datagram, if one waits. One per pass, after the data sockets are
// drained: what a test sent before its command is taken under the old settings.
void control_one(proxy &p, unsigned char *buf, size_t cap) {
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    const ssize_t n = recvfrom(p.control_sock, buf, cap, 0, reinterpret_cast<sockaddr *>(&from), &flen);
    if (n < 0) return;
    const std::string answer =
        impair::command(std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(n)), p.path, p.up, p.down) + "\n";
    sendto(p.control_sock, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from), flen);
}

void read_stdin(proxy &p) {
    char buf[512];
    // Poll said it is readable, so this read does not wait.
    const ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) {
        // At end of input standard input would stay readable for good and run() would spin, so it
        // is no longer polled. The proxy itself carries on.
        if (n == 0 || errno != EINTR) p.stdin_open = false;
        return;
    }
    p.stdin_line.append(buf, static_cast<size_t>(n));
    // One read may bring several lines or part of one: "loss 5\nsta" runs "loss 5" and keeps "sta"
    // for the next read.
    for (size_t nl; (nl = p.stdin_line.find('\n')) != std::string::npos;) {
        const std::string line = p.stdin_line.substr(0, nl);
        p.stdin_line.erase(0, nl + 1);
        printf("%s\n", impair::command(line, p.path, p.up, p.down).c_str());
    }
    if (p.stdin_line.size() > 4096) p.stdin_line.clear();  // no line is that long
}

void send_due(proxy &p, unsigned char *buf) {
    // Read once, so the loops below stop at what was due at this moment.
    const int64_t now = now_ns();
    size_t len;
    while (p.up.depart(now, buf, len))
        sendto(p.upstream_sock, buf, len, 0, reinterpret_cast<sockaddr *>(&p.peer.sa), p.peer.len);
    // The peer may speak before any client has; such datagrams still leave the queue when due, but
    // there is nowhere to send them.
    while (p.down.depart(now, buf, len))
        if (p.has_client)
            sendto(p.listen_sock, buf, len, 0, reinterpret_cast<sockaddr *>(&p.client.sa), p.client.len);
}

// The wait until the next datagram is due; null (wait for input alone) when none is.
const timespec *next_wait(const proxy &p, timespec &t) {
    int64_t due = -1;
    for (const impair::lane *l : {&p.up, &p.down}) {
        const int64_t d = l->next_due();
        if (d >= 0 && (due < 0 || d < due)) due = d;
    }
    if (due < 0) return nullptr;
    // An overdue datagram would give a negative wait, which ppoll() rejects, so it becomes 0. A
    // wait of 2500000000 ns splits into 2 s and 500000000 ns.
    const int64_t wait = std::max<int64_t>(0, due - now_ns());
    t.tv_sec = wait / 1000000000;
    t.tv_nsec = wait % 1000000000;
    return &t;
}

int run(proxy &p) {
    static unsigned char buf[65536];
    // Both stop signals stay blocked except inside ppoll(), which swaps in the earlier mask
    // atomically. Otherwise a signal landing between the test of stop_asked and the wait would go
    // unnoticed until the next datagram.
    sigset_t blocked, during_wait;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigprocmask(SIG_BLOCK, &blocked, &during_wait);
    struct sigaction sa{};
    sa.sa_handler = on_stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Writing an answer to a closed pipe then fails instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    while (!stop_asked) {
        pollfd fds[4];
        int n = 0;
        for (int s : {p.listen_sock, p.upstream_sock, p.control_sock})
            if (s >= 0) fds[n++] = {s, POLLIN, 0};
        // Added last, so while stdin_open is set its entry is fds[n - 1]; the test after the wait
        // relies on this.
        if (p.stdin_open) fds[n++] = {0, POLLIN, 0};
        timespec t;
        const int r = ppoll(fds, static_cast<nfds_t>(n), next_wait(p, t), &during_wait);
        // An interrupted wait is no error: the pass is finished, and the loop condition then sees
        // stop_asked.
        if (r < 0 && errno != EINTR) {
            perror("netimpair: poll");
            return 1;
        }
        drain(p, p.listen_sock, buf, sizeof buf);
        drain(p, p.upstream_sock, buf, sizeof buf);
        if (p.control_sock >= 0) control_one(p, buf, sizeof buf);
        if (p.stdin_open && r > 0 && fds[n - 1].revents) {
            // Descriptor 0 is not open at all. Polling it again would make every wait return at
            // once.
            if (fds[n - 1].revents & POLLNVAL) p.stdin_open = false;
            else read_stdin(p);
        }
        // Comes after the commands, so an outage drops what is queued before it can leave. With no
        // delay set, a datagram can go out in the pass that received it.
        send_due(p, buf);
    }
    printf("netimpair: stopped %s\n", impair::stats_line(p.up, p.down).c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // Line buffering lets a program reading through a pipe see the ready line and the command
    // answers as they are printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    options o;
    if (!parse_options(argc, argv, o)) return 2;
    // Two lanes of fixed room are too big for the stack.
    std::unique_ptr<proxy> p(new proxy);
    p->peer = o.peer;
    p->path = o.path;
    p->rng.seed(o.seed);
    // open_bound() writes the address actually bound back into the options, so the line printed
    // below shows real port numbers even where 0 was asked for.
    p->listen_sock = open_bound(o.listen);
    p->upstream_sock = open_bound(o.upstream);
    if (o.has_control) p->control_sock = open_bound(o.control);
    if (p->listen_sock < 0 || p->upstream_sock < 0 || (o.has_control && p->control_sock < 0)) {
        fprintf(stderr, "netimpair: cannot bind: %s\n", strerror(errno));
        return 1;
    }
    printf("netimpair: listening on %s, to %s from %s%s\n", show(o.listen).c_str(), show(o.peer).c_str(),
           show(o.upstream).c_str(), o.has_control ? (", control on " + show(o.control)).c_str() : "");
    // Printed once all sockets are bound, so datagrams sent after this line wait in the kernel
    // even before the first pass.
    printf("netimpair: ready\n");
    return run(*p);
}
