#include "reports/dashboard.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/config.h"
#include "core/log.h"
#include "reports/dashboard_http.h"
#include "reports/state.h"
#include "reports/status_json.h"

// One thread serves every connection from one poll(). A connection has a slot of its own
// for the whole exchange (request head in, answer out); there are MAX_CONNECTIONS slots and
// a new connection takes the slot of the oldest one, preferring one not yet being answered,
// so clients that connect and say nothing cost a slot each for a moment, never a thread or
// more descriptors, and never keep a fresh request waiting. Every answer closes its
// connection.
namespace {

constexpr int MAX_CONNECTIONS = DASHBOARD_MAX_CONNECTIONS;
constexpr int64_t ANSWER_WITHIN_MS = 2000;  // from accept to the answer's last byte
constexpr int64_t DRAIN_MS = 500;           // for what a client sends after its request head
constexpr size_t DRAIN_MAX = 65536;         // and no more than this of it
constexpr size_t REQUEST_HEAD_MAX = 16384;  // a browser's head with a few cookies
constexpr int LISTEN_BACKLOG = 256;  // waiting connections cost the kernel, not us
constexpr int64_t ACCEPT_PAUSE_MS = 100;  // when the process is out of descriptors

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

struct Connection {
    enum Phase { reading, writing, draining };
    int fd = -1;
    Phase phase = reading;
    int64_t opened_ms = 0;
    int64_t deadline_ms = 0;
    size_t in_len = 0;
    char in[REQUEST_HEAD_MAX];
    std::string out;
    size_t out_done = 0;
    size_t drained = 0;
};

}  // namespace

// The server: made on the engine thread, then its thread's, apart from the status the
// engine hands over under the lock. Held by the reports' state while it runs.
struct Dashboard {
    dashboard_origin origin;
    int listen_fd = -1;
    int wake_fd = -1;  // the engine's signal to the thread to stop
    Connection conns[MAX_CONNECTIONS];
    std::thread thread;
    std::mutex status_lock;  // held only to swap or copy the pointer
    std::shared_ptr<const std::string> status;
};

namespace {

void close_connection(Connection &c) {
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
    c.in_len = 0;
    std::string().swap(c.out);
    c.out_done = 0;
    c.drained = 0;
}

void write_answer(Connection &c, int64_t now) {
    while (c.out_done < c.out.size()) {
        const ssize_t n = send(c.fd, c.out.data() + c.out_done, c.out.size() - c.out_done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            close_connection(c);
            return;
        }
        c.out_done += static_cast<size_t>(n);
    }
    // Closing with the client's further bytes unread would reset the connection, and the
    // client could lose the answer with it: read them away until it closes.
    shutdown(c.fd, SHUT_WR);
    c.phase = Connection::draining;
    c.deadline_ms = now + DRAIN_MS;
}

std::shared_ptr<const std::string> served_status(Dashboard &d) {
    std::lock_guard<std::mutex> lock(d.status_lock);
    return d.status;
}

void read_request(Dashboard &d, Connection &c, int64_t now) {
    const ssize_t n = recv(c.fd, c.in + c.in_len, sizeof c.in - c.in_len, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        close_connection(c);
        return;
    }
    const size_t seen = c.in_len;
    c.in_len += static_cast<size_t>(n);
    const size_t head = http_head_length(c.in, c.in_len, seen);
    if (head)
        c.out = dashboard_answer(c.in, head, d.origin, *served_status(d));
    else if (c.in_len == sizeof c.in)
        c.out = dashboard_answer_too_large();
    else
        return;
    c.phase = Connection::writing;
    write_answer(c, now);
}

void drain(Connection &c) {
    char scratch[4096];
    for (;;) {
        const ssize_t n = recv(c.fd, scratch, sizeof scratch, 0);
        if (n > 0 && (c.drained += static_cast<size_t>(n)) <= DRAIN_MAX) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        close_connection(c);
        return;
    }
}

// A free slot, else the one of the oldest connection not being answered, else the oldest:
// clients that take their answers slowly cannot keep new ones out either.
Connection *slot_for_new(Dashboard &d) {
    Connection *oldest_waiting = nullptr;
    Connection *oldest = nullptr;
    for (Connection &c : d.conns) {
        if (c.fd < 0) return &c;
        if (!oldest || c.opened_ms < oldest->opened_ms) oldest = &c;
        if (c.phase != Connection::writing && (!oldest_waiting || c.opened_ms < oldest_waiting->opened_ms))
            oldest_waiting = &c;
    }
    return oldest_waiting ? oldest_waiting : oldest;
}

// False when out of descriptors: accepting then waits a little rather than spin.
bool accept_new(Dashboard &d, int64_t now) {
    for (int i = 0; i < MAX_CONNECTIONS; ++i) {  // the rest wait in the backlog for the next pass
        const int fd = accept4(d.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return !(errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM);
        Connection *c = slot_for_new(d);
        close_connection(*c);
        c->fd = fd;
        c->phase = Connection::reading;
        c->opened_ms = now;
        c->deadline_ms = now + ANSWER_WITHIN_MS;
    }
    return true;
}

void serve(Dashboard &d) {
    pollfd fds[2 + MAX_CONNECTIONS];
    int slot_of[2 + MAX_CONNECTIONS];
    int64_t accept_paused_until = 0;
    for (;;) {
        int64_t now = now_ms();
        int64_t wake_at = -1;
        for (Connection &c : d.conns) {
            if (c.fd < 0) continue;
            if (now >= c.deadline_ms) {
                close_connection(c);
                continue;
            }
            if (wake_at < 0 || c.deadline_ms < wake_at) wake_at = c.deadline_ms;
        }
        int n = 0;
        fds[n++] = {d.wake_fd, POLLIN, 0};
        const bool accepting = now >= accept_paused_until;
        if (accepting)
            fds[n++] = {d.listen_fd, POLLIN, 0};
        else if (wake_at < 0 || accept_paused_until < wake_at)
            wake_at = accept_paused_until;
        const int first_connection = n;
        for (int i = 0; i < MAX_CONNECTIONS; ++i) {
            const Connection &c = d.conns[i];
            if (c.fd < 0) continue;
            fds[n] = {c.fd, static_cast<short>(c.phase == Connection::writing ? POLLOUT : POLLIN), 0};
            slot_of[n++] = i;
        }
        const int timeout = wake_at < 0 ? -1 : static_cast<int>(wake_at > now ? wake_at - now : 0);
        if (poll(fds, static_cast<nfds_t>(n), timeout) < 0) {
            if (errno == EINTR) continue;
            log_line("Dashboard stopped: poll failed: %s\n", std::strerror(errno));
            break;
        }
        if (fds[0].revents) break;
        now = now_ms();
        for (int k = first_connection; k < n; ++k) {
            if (!fds[k].revents) continue;
            Connection &c = d.conns[slot_of[k]];
            if (c.phase == Connection::reading)
                read_request(d, c, now);
            else if (c.phase == Connection::writing)
                write_answer(c, now);
            else
                drain(c);
        }
        if (accepting && fds[1].revents && !accept_new(d, now)) accept_paused_until = now + ACCEPT_PAUSE_MS;
    }
    for (Connection &c : d.conns) close_connection(c);
}

}  // namespace

void DashboardDeleter::operator()(Dashboard *d) const {
    if (d->thread.joinable()) {
        const uint64_t one = 1;
        // An eventfd refuses a write only when its counter is full, and then it is readable anyway.
        const ssize_t written = write(d->wake_fd, &one, sizeof one);
        (void)written;
        d->thread.join();
    }
    if (d->listen_fd >= 0) close(d->listen_fd);
    if (d->wake_fd >= 0) close(d->wake_fd);
    delete d;
}

bool dashboard_start(const char *address_port) {
    dashboard_stop();  // one server at a time, also when the engine is started again
    std::string ip;
    int port = 0;
    if (listen_address_problem(address_port, ip, port)) {
        log_line("DASHBOARD value [%s] invalid, expected address:port\n", address_port);
        return false;
    }
    std::unique_ptr<Dashboard, DashboardDeleter> d(new Dashboard);
    d->origin = {ip, port};
    d->status = status_json_published();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, LISTEN_BACKLOG) != 0) {
        const int err = errno;
        if (fd >= 0) close(fd);
        // The site runs on without it: the line says so, and why.
        log_line("DASHBOARD: could not listen on %s:%d: %s; talvex runs on without a dashboard\n", ip.c_str(), port,
                 std::strerror(err));
        return false;
    }
    d->listen_fd = fd;
    d->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (d->wake_fd < 0) {
        log_line("Dashboard could not start: %s\n", std::strerror(errno));
        return false;
    }
    Dashboard *p = d.get();
    d->thread = std::thread([p] { serve(*p); });
    R().dashboard = std::move(d);
    log_line("Dashboard on http://%s:%d/\n", ip.c_str(), port);
    status_json_served(true);
    return true;
}

void dashboard_stop() {
    reports_state &r = R();
    if (!r.dashboard) return;
    status_json_served(false);
    r.dashboard.reset();
}

void dashboard_publish(std::shared_ptr<const std::string> status) {
    Dashboard *d = R().dashboard.get();
    if (!d) return;
    std::lock_guard<std::mutex> lock(d->status_lock);
    d->status = std::move(status);
}
