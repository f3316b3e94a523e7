// SPDX-License-Identifier: GPL-2.0-or-later
#include "reports/dashboard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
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
#include "core/state.h"
#include "reports/dashboard_api.h"
#include "reports/dashboard_http.h"
#include "reports/dashboard_limit.h"
#include "reports/state.h"
#include "reports/status_json.h"

// One thread serves every connection from one poll(). A connection has a slot of its own
// for the whole exchange (request head in, answer out); there are MAX_CONNECTIONS slots and
// a new connection takes the slot of the oldest one, preferring one not yet being answered,
// so clients that connect and say nothing cost a slot each for a moment, never a thread or
// more descriptors, and never keep a fresh request waiting. Every answer closes its
// connection.
//
// A command (link, unlink) is not run here: it goes into the place of its connection's slot,
// the engine's loop is woken to take and run it on its own thread, and its reply comes back
// through the same place with a wake of this thread. Meanwhile the connection waits in its
// slot without holding up the others, under the same time limit as any answer.
namespace {

constexpr int MAX_CONNECTIONS = DASHBOARD_MAX_CONNECTIONS;
constexpr int64_t ANSWER_WITHIN_MS = 2000;  // from accept to the answer's last byte
constexpr int64_t DRAIN_MS = 500;           // for what a client sends after its request head
constexpr size_t DRAIN_MAX = 65536;         // and no more than this of it
constexpr size_t REQUEST_HEAD_MAX = 16384;  // a browser's head with a few cookies
constexpr int LISTEN_BACKLOG = 256;  // waiting connections cost the kernel, not us
constexpr int64_t ACCEPT_PAUSE_MS = 100;  // when the process is out of descriptors
constexpr int64_t SHUT_OUT_LOG_MS = 60000;  // one line a minute about clients shut out

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

struct Connection {
    // waiting: for the engine's reply to its command
    enum Phase { reading, waiting, writing, draining };
    int fd = -1;
    Phase phase = reading;
    int64_t opened_ms = 0;
    int64_t deadline_ms = 0;
    client_address from;
    size_t in_len = 0;
    size_t head_len = 0;  // 0 while the head is not all here
    char in[REQUEST_HEAD_MAX + DASHBOARD_BODY_MAX];
    std::string out;
    size_t out_done = 0;
    size_t drained = 0;
};

// A command on its way to the engine and back, in the place of its connection's slot.
struct CommandPlace {
    uint64_t id = 0;  // 0: empty
    bool taken = false;
    bool done = false;
    dashboard_command command;
    dashboard_reply reply;
};

}  // namespace

// The server: made on the engine thread, then its thread's, apart from the status the
// engine hands over under status_lock and the command places shared under places_lock.
// Held by the reports' state while it runs.
struct Dashboard {
    dashboard_origin origin;
    std::string token;  // empty: no commands
    int listen_fd = -1;
    int wake_fd = -1;      // the deleter's signal to the thread to stop
    int replied_fd = -1;   // the engine's: a reply is in
    Connection conns[MAX_CONNECTIONS];
    std::mutex places_lock;  // the places and next_id, shared with the engine's thread
    CommandPlace places[MAX_CONNECTIONS];
    uint64_t next_id = 1;
    token_failures failures;  // this thread's only
    int64_t shut_out_logged_ms = -SHUT_OUT_LOG_MS;
    int shut_out_unlogged = 0;
    std::thread thread;
    std::mutex status_lock;  // held only to swap or copy the pointer
    std::shared_ptr<const std::string> status;
};

namespace {

std::string address_text(const client_address &a) {
    char text[INET6_ADDRSTRLEN] = "?";
    inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.bytes, text, sizeof text);
    return text;
}

client_address address_of(const sockaddr_storage &ss) {
    client_address a;
    if (ss.ss_family == AF_INET6) {
        a.v6 = true;
        std::memcpy(a.bytes, &reinterpret_cast<const sockaddr_in6 &>(ss).sin6_addr, 16);
    } else {
        std::memcpy(a.bytes, &reinterpret_cast<const sockaddr_in &>(ss).sin_addr, 4);
    }
    return a;
}

void signal_fd(int fd) {
    const uint64_t one = 1;
    // An eventfd refuses a write only when its counter is full, and then it is readable anyway.
    const ssize_t written = write(fd, &one, sizeof one);
    (void)written;
}

void drain_fd(int fd) {
    uint64_t n;
    const ssize_t got = read(fd, &n, sizeof n);
    (void)got;
}

// The command of a slot goes: never run when the engine has not taken it yet. What it left.
CommandPlace withdraw(Dashboard &d, int slot) {
    std::lock_guard<std::mutex> lock(d.places_lock);
    CommandPlace left = std::move(d.places[slot]);
    d.places[slot] = CommandPlace{};
    return left;
}

void post(Dashboard &d, int slot, const dashboard_command &c) {
    {
        std::lock_guard<std::mutex> lock(d.places_lock);
        CommandPlace &p = d.places[slot];
        p = CommandPlace{};
        p.id = d.next_id++;
        p.command = c;
    }
    engine_wake();
}

void close_connection(Connection &c) {
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
    c.in_len = 0;
    c.head_len = 0;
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

void answer_with(Connection &c, std::string text, int64_t now) {
    c.out = std::move(text);
    c.phase = Connection::writing;
    write_answer(c, now);
}

// A client shut out now: said in the log at most once a minute, with those since the last line.
void log_shut_out(Dashboard &d, const Connection &c, int64_t now) {
    if (now - d.shut_out_logged_ms < SHUT_OUT_LOG_MS) {
        ++d.shut_out_unlogged;
        return;
    }
    const std::string others =
        d.shut_out_unlogged ? " (and " + std::to_string(d.shut_out_unlogged) + " addresses since the last such line)" : "";
    log_line("Dashboard: %s sent %d requests without the right token within a minute; its requests are refused for "
             "the rest of that minute%s\n",
             address_text(c.from).c_str(), TOKEN_FAILURES_ALLOWED, others.c_str());
    d.shut_out_logged_ms = now;
    d.shut_out_unlogged = 0;
}

void read_request(Dashboard &d, int slot, int64_t now) {
    Connection &c = d.conns[slot];
    const ssize_t n = recv(c.fd, c.in + c.in_len, sizeof c.in - c.in_len, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        close_connection(c);
        return;
    }
    const size_t seen = c.in_len;
    c.in_len += static_cast<size_t>(n);
    if (!c.head_len) {
        c.head_len = http_head_length(c.in, c.in_len < REQUEST_HEAD_MAX ? c.in_len : REQUEST_HEAD_MAX, seen);
        if (!c.head_len && c.in_len >= REQUEST_HEAD_MAX) return answer_with(c, dashboard_answer_too_large(), now);
        if (!c.head_len) return;
        if (const int64_t wait_ms = shut_out_ms(d.failures, c.from, now))
            return answer_with(c, dashboard_answer_too_many(static_cast<int>((wait_ms + 999) / 1000)), now);
    }
    http_verdict v = dashboard_request(c.in, c.in_len, c.head_len, d.origin, d.token, *served_status(d));
    switch (v.kind) {
    case http_verdict::read_on: return;
    case http_verdict::answer_now:
        if (v.token_refused && count_token_failure(d.failures, c.from, now)) log_shut_out(d, c, now);
        return answer_with(c, std::move(v.text), now);
    case http_verdict::run_command:
        // Who changed what: every command is in the log with the address that gave it.
        log_line("Dashboard request from %s: %s\n", address_text(c.from).c_str(), command_text(v.command).c_str());
        c.phase = Connection::waiting;
        post(d, slot, v.command);
        return;
    }
}

// The engine's replies that are in go out to their connections.
void send_replies(Dashboard &d, int64_t now) {
    for (int i = 0; i < MAX_CONNECTIONS; ++i) {
        Connection &c = d.conns[i];
        if (c.fd < 0 || c.phase != Connection::waiting) continue;
        dashboard_reply reply;
        {
            std::lock_guard<std::mutex> lock(d.places_lock);
            CommandPlace &p = d.places[i];
            if (!p.done) continue;
            reply = std::move(p.reply);
            p = CommandPlace{};
        }
        answer_with(c, dashboard_command_answer(reply), now);
    }
}

// Past its time: a connection that waits for the engine is told so, any other is closed.
void time_out(Dashboard &d, int slot, int64_t now) {
    Connection &c = d.conns[slot];
    if (c.phase != Connection::waiting) {
        close_connection(c);
        return;
    }
    // The reply may have come in just now.
    const CommandPlace left = withdraw(d, slot);
    c.deadline_ms = now + DRAIN_MS;
    answer_with(c, left.done ? dashboard_command_answer(left.reply) : dashboard_answer_no_reply(left.taken), now);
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
int slot_for_new(Dashboard &d) {
    int unanswered = -1, oldest = -1;
    for (int i = 0; i < MAX_CONNECTIONS; ++i) {
        const Connection &c = d.conns[i];
        if (c.fd < 0) return i;
        if (oldest < 0 || c.opened_ms < d.conns[oldest].opened_ms) oldest = i;
        const bool answering = c.phase == Connection::writing || c.phase == Connection::waiting;
        if (!answering && (unanswered < 0 || c.opened_ms < d.conns[unanswered].opened_ms)) unanswered = i;
    }
    return unanswered >= 0 ? unanswered : oldest;
}

// False when out of descriptors: accepting then waits a little rather than spin.
bool accept_new(Dashboard &d, int64_t now) {
    for (int i = 0; i < MAX_CONNECTIONS; ++i) {  // the rest wait in the backlog for the next pass
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        const int fd = accept4(d.listen_fd, reinterpret_cast<sockaddr *>(&from), &from_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return !(errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM);
        const int slot = slot_for_new(d);
        Connection *c = &d.conns[slot];
        if (c->fd >= 0 && c->phase == Connection::waiting) (void)withdraw(d, slot);
        close_connection(*c);
        c->fd = fd;
        c->phase = Connection::reading;
        c->opened_ms = now;
        c->deadline_ms = now + ANSWER_WITHIN_MS;
        c->from = address_of(from);
    }
    return true;
}

void serve(Dashboard &d) {
    pollfd fds[3 + MAX_CONNECTIONS];
    int slot_of[3 + MAX_CONNECTIONS];
    int64_t accept_paused_until = 0;
    for (;;) {
        int64_t now = now_ms();
        int64_t wake_at = -1;
        for (int i = 0; i < MAX_CONNECTIONS; ++i) {
            Connection &c = d.conns[i];
            if (c.fd >= 0 && now >= c.deadline_ms) time_out(d, i, now);
            if (c.fd < 0) continue;
            if (wake_at < 0 || c.deadline_ms < wake_at) wake_at = c.deadline_ms;
        }
        int n = 0;
        fds[n++] = {d.wake_fd, POLLIN, 0};
        fds[n++] = {d.replied_fd, POLLIN, 0};
        const bool accepting = now >= accept_paused_until;
        if (accepting)
            fds[n++] = {d.listen_fd, POLLIN, 0};
        else if (wake_at < 0 || accept_paused_until < wake_at)
            wake_at = accept_paused_until;
        const int first_connection = n;
        for (int i = 0; i < MAX_CONNECTIONS; ++i) {
            const Connection &c = d.conns[i];
            if (c.fd < 0 || c.phase == Connection::waiting) continue;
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
                read_request(d, slot_of[k], now);
            else if (c.phase == Connection::writing)
                write_answer(c, now);
            else if (c.phase == Connection::draining)
                drain(c);
        }
        if (fds[1].revents) {
            drain_fd(d.replied_fd);
            send_replies(d, now);
        }
        if (accepting && fds[2].revents && !accept_new(d, now)) accept_paused_until = now + ACCEPT_PAUSE_MS;
    }
    for (Connection &c : d.conns) close_connection(c);
}

// A listening socket on the address, or -1.
int listen_on(const dashboard_origin &o) {
    sockaddr_storage ss{};
    socklen_t len;
    const bool v6 = o.ip.find(':') != std::string::npos;
    if (v6) {
        auto &a = reinterpret_cast<sockaddr_in6 &>(ss);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(o.port));
        inet_pton(AF_INET6, o.ip.c_str(), &a.sin6_addr);
        len = sizeof a;
    } else {
        auto &a = reinterpret_cast<sockaddr_in &>(ss);
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(o.port));
        inet_pton(AF_INET, o.ip.c_str(), &a.sin_addr);
        len = sizeof a;
    }
    const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        (v6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) ||
        bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd, LISTEN_BACKLOG) != 0) {
        const int err = errno;
        if (fd >= 0) close(fd);
        errno = err;  // the caller says why
        return -1;
    }
    return fd;
}

}  // namespace

void DashboardDeleter::operator()(Dashboard *d) const {
    if (d->thread.joinable()) {
        signal_fd(d->wake_fd);
        d->thread.join();
    }
    if (d->listen_fd >= 0) close(d->listen_fd);
    if (d->wake_fd >= 0) close(d->wake_fd);
    if (d->replied_fd >= 0) close(d->replied_fd);
    delete d;
}

bool dashboard_start(const char *address_port, const std::string &token) {
    listen_address at;
    if (listen_address_problem(address_port, at.ip, at.port)) {
        dashboard_stop();
        log_line("DASHBOARD value [%s] invalid, expected address:port\n", address_port);
        return false;
    }
    return dashboard_start(at, token);
}

bool dashboard_start(const listen_address &at, const std::string &token) {
    dashboard_stop();  // one server at a time, also when the engine is started again
    std::unique_ptr<Dashboard, DashboardDeleter> d(new Dashboard);
    d->origin = {at.ip, at.port};
    d->status = status_json_published();
    d->token = token;
    const std::string where = at.text();
    const int fd = listen_on(d->origin);
    if (fd < 0) {
        // The site runs on without it: the line says so, and why.
        log_line("DASHBOARD: could not listen on %s: %s; talvex runs on without a dashboard\n", where.c_str(),
                 std::strerror(errno));
        return false;
    }
    d->listen_fd = fd;
    d->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    d->replied_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (d->wake_fd < 0 || d->replied_fd < 0) {
        log_line("Dashboard could not start: %s\n", std::strerror(errno));
        return false;  // the deleter closes what was opened
    }
    Dashboard *p = d.get();
    d->thread = std::thread([p] { serve(*p); });
    R().dashboard = std::move(d);
    log_line("Dashboard on http://%s/\n", where.c_str());
    if (!token.empty()) log_line("Dashboard takes link and unlink commands with its token\n");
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

bool dashboard_take_command(dashboard_command &out) {
    Dashboard *d = R().dashboard.get();
    if (!d) return false;
    std::lock_guard<std::mutex> lock(d->places_lock);
    CommandPlace *oldest = nullptr;
    for (CommandPlace &p : d->places)
        if (p.id && !p.taken && (!oldest || p.id < oldest->id)) oldest = &p;
    if (!oldest) return false;
    oldest->taken = true;
    out = oldest->command;
    out.id = oldest->id;
    return true;
}

void dashboard_command_done(const dashboard_command &c, const dashboard_reply &r) {
    Dashboard *d = R().dashboard.get();
    if (!d) return;
    {
        std::lock_guard<std::mutex> lock(d->places_lock);
        CommandPlace *place = nullptr;
        for (CommandPlace &p : d->places)
            if (p.id == c.id) place = &p;
        // Its connection went meanwhile: nobody to tell.
        if (!place) return;
        place->reply = r;
        place->done = true;
    }
    signal_fd(d->replied_fd);
}
