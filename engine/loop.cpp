#include "loop.h"

#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "control.h"
#include "core/announce_request.h"
#include "core/gwys.h"
#include "core/log.h"
#include "core/log_limit.h"
#include "core/on_air.h"
#include "core/resolve.h"
#include "core/state.h"
#include "links/dcs.h"
#include "links/link_control.h"
#include "links/link_request.h"
#include "links/ref.h"
#include "links/relink.h"
#include "links/xrf.h"
#include "reports/status_file.h"
#include "reports/status_json.h"
#include "site/announce.h"
#include "site/rptr.h"
#include "site/transmission.h"

namespace {
// The clock's coarse seconds may lag the precise time a little: wake this much after the
// second has turned, so the tick is due when the wait ends.
constexpr long TICK_MARGIN_US = 15000;
// Idle, the loop sleeps until the next tick; this bounds any single wait.
constexpr long IDLE_WAIT_US = 1000000;

// Wiring of the program around the engine, not engine state: it outlives engine resets.
void (*loop_observer)(loop_event) = nullptr;

void tell_observer(loop_event ev) {
    if (loop_observer) loop_observer(ev);
}

void add_fd(int fd, fd_set &set, int &maxfd) {
    if (fd < 0 || fd >= FD_SETSIZE) return;
    FD_SET(fd, &set);
    if (fd > maxfd) maxfd = fd;
}

// The wait of one pass: the caller's bound, cut at the next tick, at the earliest timer
// asked for (wake_by) and at the resolver's next time-out.
timeval pass_wait(long wait_us) {
    Engine &e = E();
    long us = wait_us < 0 ? 0 : wait_us;
    const long to_tick = clock_us_until(e.last_tick + 1);
    if (to_tick >= 0 && to_tick + TICK_MARGIN_US < us) us = to_tick + TICK_MARGIN_US;
    if (e.wake_at_ms != 0) {
        const int64_t to_timer = (e.wake_at_ms - clock_ms()) * 1000;
        if (to_timer < us) us = to_timer < 0 ? 0 : static_cast<long>(to_timer);
    }
    timeval tv;
    tv.tv_sec = us / 1000000;
    tv.tv_usec = us % 1000000;
    resolver_timeout(tv);
    return tv;
}

// A wait that failed is reported once, not once per pass; the pass then still waits
// out its time (on nothing) so a lasting fault cannot turn the loop into a spin.
void wait_failed(int err, timeval tv) {
    Engine &e = E();
    if (err == EINTR) return;
    if (err != e.reported_select_errno) {
        traceit("select failed, errno=%d\n", err);
        e.reported_select_errno = err;
    }
    select(0, nullptr, nullptr, nullptr, &tv);
}
}  // namespace

void set_loop_observer(void (*observer)(loop_event)) { loop_observer = observer; }

void runit_start() {
    Engine &e = E();
    std::memset(e.notify_msg, 0, sizeof e.notify_msg);
    e.last_tick = clock_now();
    resolver_tick(e.last_tick);  // the gateway list's names, asked at once
    char startup_module = 0;
    if (std::strlen(e.LINK_AT_STARTUP) >= 8) {
        const char from = e.LINK_AT_STARTUP[0];
        const char to = e.LINK_AT_STARTUP[7];
        if (module_index(from) >= 0 && module_index(to) >= 0) {
            char call[9];
            std::memcpy(call, e.LINK_AT_STARTUP + 1, 6);
            call[6] = call[7] = ' ';
            call[8] = '\0';
            request_link(from, call, to);
            startup_module = from;
        }
        std::memset(e.LINK_AT_STARTUP, 0, sizeof e.LINK_AT_STARTUP);
    }
    relink_start(startup_module);
    reports_flush(false);
}

void tick() {
    log_limit_sweep();
    links_tick();
    link_request_expire(clock_now());
    resolver_tick(clock_now());
    air_tick();
    relink_tick();
    gwys_watch();
    tell_observer(loop_event::alive);
}

void timers_run() {
    // Every poller below asks again for what it still has due.
    E().wake_at_ms = 0;
    control_timers();
    dcs_timers();
    air_run();
}

void reports_flush(bool ticked) {
    Engine &e = E();
    std::string request;
    while (take_announce_request(request)) audio_notify(request.c_str());
    const bool file = e.status_file_due, json = e.status_json_due;
    e.status_file_due = e.status_json_due = false;
    if (file)
        print_status_file();  // the status JSON with it
    else if (json)
        status_json_changed();
    else if (ticked)
        status_json_tick();
}

bool runit_pass(long wait_us) {
    Engine &e = E();
    if (!e.keep_running.load()) return false;
    ++e.loop_passes;
    log_reopen_if_requested();

    const bool ticked = clock_now() - e.last_tick >= 1;
    if (ticked) {
        tick();
        e.last_tick = clock_now();
    }

    fd_set rd, wr;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    int maxfd = -1;
    for (int s : {e.xrf_g2_sock, e.ref_g2_sock, e.dcs_g2_sock, e.rptr_sock, e.wake_fd}) add_fd(s, rd, maxfd);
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
    if (e.xrf_g2_sock >= 0 && FD_ISSET(e.xrf_g2_sock, &rd)) xrf_receive();
    if (e.ref_g2_sock >= 0 && FD_ISSET(e.ref_g2_sock, &rd)) ref_receive();
    if (e.dcs_g2_sock >= 0 && FD_ISSET(e.dcs_g2_sock, &rd)) dcs_receive();
    if (e.rptr_sock >= 0 && FD_ISSET(e.rptr_sock, &rd)) rptr_receive();
    control_process(rd);
    resolver_process(&rd, &wr);
    link_request_poll();
    timers_run();
    reports_flush(ticked);
    return true;
}

void runit() {
    runit_start();
    tell_observer(loop_event::started);
    while (runit_pass(IDLE_WAIT_US)) {
    }
    tell_observer(loop_event::stopping);
    link_request_cancel_all();
}
