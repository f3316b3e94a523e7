// SPDX-License-Identifier: GPL-2.0-or-later
// The loop sleeps while nothing happens, survives a failing wait without spinning, and a
// stop wakes it at once. Passes of the loop are counted between events (keepalives that
// arrive once a second), never timed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include "core/net.h"
#include "fixture.h"
#include "frame_helpers.h"
#include "loop.h"

namespace {

class IdleLoop : public EngineFixture {
protected:
    void TearDown() override {
        stop();
        EngineFixture::TearDown();
    }
    // The real loop, on a thread of its own, on the real clock.
    void start() {
        E().last_tick_ms = static_cast<int64_t>(wall_now()) * 1000;
        runner = std::thread([] { run_loop(); });
    }
    void stop() {
        if (!runner.joinable()) return;
        engine_stop();
        runner.join();
    }
    std::thread runner;
};

// Passes the loop made while a live dongle user received `ticks` more keepalives.
unsigned long passes_over_ticks(Udp &dongle, int ticks) {
    const Bytes keepalive = xrf_keepalive("TE1ST   ");
    if (dongle.recv(3000) != keepalive) ADD_FAILURE() << "no first keepalive";
    const unsigned long first = E().loop_passes.load();
    for (int i = 0; i < ticks; ++i) EXPECT_EQ(dongle.recv(3000), keepalive) << "tick " << i;
    return E().loop_passes.load() - first;
}

TEST_F(IdleLoop, SleepsBetweenTicksWhateverGoesWrong) {
    struct Case {
        const char *name;
        bool closed_remotes;   // keepalives to ports nobody listens on (ICMP answers)
        bool broken_socket;    // one of the descriptors the loop waits on is no longer open
        const char *log_once;  // logged exactly once, or nullptr: nothing about it
    };
    const Case cases[] = {
        {"idle", false, false, nullptr},
        {"remote ports closed", true, false, nullptr},
        {"wait fails", false, true, "select failed: Bad file descriptor\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Udp dongle("127.0.0.4");
        add_dongle("127.0.0.4", dongle.port(), "DX1ABC", dongle_kind::xrf);
        if (c.closed_remotes) {
            Udp gone("127.0.0.5");
            const int closed_port = gone.port();
            set_link(0, "XRF123", "127.0.0.2", xrf_port, 'A', true);  // nothing bound there
            add_dongle("127.0.0.5", closed_port, "DP1ABC", dongle_kind::ref);
        }
        int saved = -1;
        if (c.broken_socket) {
            saved = E().rptr_sock;
            E().rptr_sock = dup(saved);
            close(E().rptr_sock);
        }
        log.clear();
        start();
        // A spinning loop makes thousands of passes a second; a sleeping one wakes for the tick.
        EXPECT_LE(passes_over_ticks(dongle, 3), 12u);
        stop();
        if (c.log_once)
            EXPECT_EQ(log.count(c.log_once), 1) << log.dump();
        else
            EXPECT_FALSE(log.has("failed")) << log.dump();
        if (saved >= 0) E().rptr_sock = saved;
        E().keep_running = true;
        L().dongle_users.clear();
        free_link(L().modules[0].link);
    }
}

TEST_F(IdleLoop, StopWakesALoopWaitingForAnHour) {
    FakeClock::install(1797239107);  // no second turns: only the stop can end the wait
    // The last tick lies ahead, so no tick cuts the hour short either.
    E().last_tick_ms = (static_cast<int64_t>(FakeClock::now) + 7200) * 1000;
    // An hour in microseconds does not fit a 32-bit long: the wait must not wrap to nothing.
    std::thread waiter([] {
        while (loop_pass(int64_t{3600} * 1000000)) {
        }
    });
    while (E().loop_passes.load() == 0) std::this_thread::yield();
    // A pass that waits makes no second pass; one that does not wait makes it at once.
    // The bound only ends the looking: a waiting loop passes however long it is.
    const auto looked_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (E().loop_passes.load() == 1 && std::chrono::steady_clock::now() < looked_until) std::this_thread::yield();
    EXPECT_EQ(E().loop_passes.load(), 1u) << "the first pass did not wait";
    engine_stop();
    waiter.join();
    EXPECT_EQ(E().loop_passes.load(), 1u) << "the stop ends the wait, and the next pass ends at its top";
    EXPECT_FALSE(loop_pass(0)) << "the loop ends at the top of its next pass";
}

}  // namespace

// A socket that keeps failing to read is reported once per kind of error, not per datagram;
// nothing waiting and a remote's closed port are no news at all.
TEST_F(IdleLoop, ReadErrorsAreReportedOncePerKind) {
    const struct {
        int err;
        int repeats;
        std::vector<std::string> lines;
    } cases[] = {
        {EAGAIN, 3, {}},
        {EINTR, 3, {}},
        {ECONNREFUSED, 3, {}},
        {EHOSTUNREACH, 3, {}},
        {ENOMEM, 5, {"recvfrom on the XRF port failed: Cannot allocate memory\n"}},
        {EBADF, 2, {"recvfrom on the XRF port failed: Bad file descriptor\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        log.clear();
        for (int i = 0; i < c.repeats; ++i) receive_failed("the XRF port", c.err);
        EXPECT_EQ(log.lines(), c.lines);
    }
}
