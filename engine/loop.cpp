// SPDX-License-Identifier: GPL-2.0-or-later
#include "loop.h"

#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "control.h"
#include "core/access_list.h"
#include "core/announce_request.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/datagram.h"
#include "core/gwys.h"
#include "core/log.h"
#include "core/log_limit.h"
#include "core/net.h"
#include "core/resolve.h"
#include "core/state.h"
#include "links/access.h"
#include "links/link_control.h"
#include "links/link_request.h"
#include "links/playout.h"
#include "links/protocols.h"
#include "links/relay.h"
#include "links/relink.h"
#include "links/streams.h"
#include "reports/dashboard.h"
#include "reports/mqtt.h"
#include "reports/status_file.h"
#include "reports/status_json.h"
#include "site/announce.h"
#include "site/announce_time.h"
#include "site/rptr.h"
#include "site/run_command.h"
#include "site/transmission.h"
#include "site/voice_record.h"

namespace {
constexpr int64_t TICK_MS = 1000;
// Idle, the loop sleeps until the next tick; this bounds any single wait.
constexpr long IDLE_WAIT_US = 1000000;

// Wiring of the program around the engine, not engine state: it outlives engine resets.
void (*loop_observer)(loop_event) = nullptr;

void tell_observer(loop_event ev) {
    if (loop_observer) loop_observer(ev);
}

// Each socket of the engine and the handler of what it carries.
struct port {
    int sock;
    void (*handle)(const datagram &);
    const char *what;  // for the log
    size_t max_read;   // the longest datagram of its protocol: a longer one arrives cut to a length nothing accepts
};

// Calls visit(port) for each socket in the order they are served, until it returns true:
// the link protocols' IPv4 sockets, the local gateway's, then the protocols' IPv6 ones,
// which the same handlers serve under the same rules (-1, and so skipped, without
// MY_TALVEX_IP6).
template <typename Visit>
bool for_each_port(Visit visit) {
    const Engine &e = E();
    for (int family = 0; family < SOCKET_FAMILIES; ++family) {
        if (family == 1 && visit(port{e.rptr_sock, rptr_receive, "the local gateway port", 100})) return true;
        for (const link_protocol &p : LINK_PROTOCOL_TABLE) {
            const int sock = e.link_socks[static_cast<int>(p.proto)][family];
            if (visit(port{sock, p.receive, p.sockets[family].what, p.max_read})) return true;
        }
    }
    return false;
}

void add_fd(int fd, fd_set &set, int &maxfd) {
    if (fd < 0 || fd >= FD_SETSIZE) return;
    FD_SET(fd, &set);
    if (fd > maxfd) maxfd = fd;
}

// The wait of one pass: the caller's bound, cut at the next tick, at the earliest timer
// asked for (wake_by) and at the resolver's next time-out.
timeval pass_wait(int64_t wait_us) {
    Engine &e = E();
    int64_t us = wait_us < 0 ? 0 : wait_us;
    const int64_t now = clock_ms();
    const int64_t to_tick = (e.last_tick_ms + TICK_MS - now) * 1000;
    if (to_tick < us) us = to_tick < 0 ? 0 : to_tick;
    if (e.wake_at_ms != 0) {
        const int64_t to_timer = (e.wake_at_ms - now) * 1000;
        if (to_timer < us) us = to_timer < 0 ? 0 : to_timer;
    }
    timeval tv;
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    resolver_timeout(tv);
    return tv;
}

// A wait that failed is reported once, not once per pass; the pass then still waits
// out its time (on nothing) so a lasting fault cannot turn the loop into a spin.
void wait_failed(int err, timeval tv) {
    Engine &e = E();
    if (err == EINTR) return;
    if (err != e.reported_select_errno) {
        log_line("select failed: %s\n", std::strerror(err));
        e.reported_select_errno = err;
    }
    select(0, nullptr, nullptr, nullptr, &tv);
}

// The start-up link LINK_AT_STARTUP names; its local module, or 0 when there is none.
char startup_link() {
    const link_target &t = cfg().LINK_AT_STARTUP;
    if (t.empty()) return 0;
    (void)request_link(t.local_module, t.call, t.module, asked_by(link_cause::startup));
    return t.local_module;
}

// The dashboard's link and unlink commands run here, on the engine's thread, as talvexctl's
// do; a pass takes at most one per connection the dashboard holds.
void run_dashboard_commands() {
    dashboard_command c;
    for (int i = 0; i < DASHBOARD_MAX_CONNECTIONS && dashboard_take_command(c); ++i)
        dashboard_command_done(c, reply_of(run_command(c.command, {asked_by(link_cause::dashboard)})));
}
}  // namespace

void set_loop_observer(void (*observer)(loop_event)) { loop_observer = observer; }

bool serve_socket(int sock) {
    if (sock < 0) return false;
    bool served = false;
    for_each_port([&](const port &p) {
        if (p.sock != sock) return false;
        datagram d;
        served = receive_datagram(sock, E().receive_buffer, p.max_read, p.what, d);
        if (served) p.handle(d);
        return true;
    });
    return served;
}

void loop_start() {
    Engine &e = E();
    e.last_tick_ms = clock_ms();
    resolver_tick(e.last_tick_ms);  // the gateway list's names, asked at once
    relink_start(startup_link());
    reports_flush(false);
}

void tick() {
    const int64_t now = clock_ms();
    log_limit_sweep();
    links_tick();
    link_request_expire(now);
    resolver_tick(now);
    on_air_tick();
    recordings_tick();
    announce_time_tick();
    relink_tick();
    gwys_watch();
    // A user the new list denies goes within the second.
    if (access_watch()) (void)dongles_recheck();
    tell_observer(loop_event::alive);
}

void timers_run() {
    // Every poller below asks again for what it still has due.
    E().wake_at_ms = 0;
    control_timers();
    for (const link_protocol &p : LINK_PROTOCOL_TABLE)
        if (p.timers) p.timers();
    relink_timers();
    relay_streams_run();
    rptr_run();
    playout_run();
    transmissions_run();
}

void reports_flush(bool ticked) {
    Engine &e = E();
    announcement a;
    while (take_announcement(a)) audio_notify(a);
    const bool file = e.status_file_due, json = e.status_json_due;
    e.status_file_due = e.status_json_due = false;
    if (file)
        print_status_file();  // the status JSON with it
    else if (json)
        status_json_changed();
    else if (ticked)
        status_json_tick();
    mqtt_flush(file || json || ticked);
}

bool loop_pass(int64_t wait_us) {
    Engine &e = E();
    if (!e.keep_running.load()) return false;
    ++e.loop_passes;
    log_reopen_if_requested();

    const int64_t now = clock_ms();
    const bool ticked = now - e.last_tick_ms >= TICK_MS;
    if (ticked) {
        tick();
        // A loop held up for longer catches up by one tick, never by a burst.
        e.last_tick_ms = now - e.last_tick_ms >= 2 * TICK_MS ? now : e.last_tick_ms + TICK_MS;
    }

    fd_set rd, wr;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    int maxfd = -1;
    for_each_port([&](const port &p) {
        add_fd(p.sock, rd, maxfd);
        return false;
    });
    add_fd(e.wake_fd, rd, maxfd);
    resolver_fds(rd, wr, maxfd);
    control_fds(rd, maxfd);
    timeval tv = pass_wait(wait_us);
    const timeval waited = tv;
    if (select(maxfd + 1, &rd, &wr, nullptr, &tv) < 0) {
        wait_failed(errno, waited);
        resolver_process(nullptr, nullptr);
        link_request_poll();
        timers_run();
        reports_flush(ticked);
        return true;
    }
    e.reported_select_errno = 0;

    if (e.wake_fd >= 0 && FD_ISSET(e.wake_fd, &rd)) {
        uint64_t n;
        (void)!read(e.wake_fd, &n, sizeof n);
    }
    for_each_port([&](const port &p) {
        if (p.sock >= 0 && FD_ISSET(p.sock, &rd)) serve_socket(p.sock);
        return false;
    });
    control_process(rd);
    run_dashboard_commands();
    resolver_process(&rd, &wr);
    link_request_poll();
    timers_run();
    reports_flush(ticked);
    return true;
}

void run_loop() {
    loop_start();
    tell_observer(loop_event::started);
    while (loop_pass(IDLE_WAIT_US)) {
    }
    tell_observer(loop_event::stopping);
    link_request_cancel_all();
}
