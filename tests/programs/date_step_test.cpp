// SPDX-License-Identifier: GPL-2.0-or-later
// The console program on a board whose date is stepped while it runs, as NTP steps a
// board without a real-time clock that booted with an old date. The date is moved for
// the program alone with libfaketime, its monotonic clock left alone as the kernel's is:
// keepalives to a linked system and to a dongle user, the service watchdog and both
// peers carry on as if nothing happened.
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "fixture.h"
#include "notify_socket.h"
#include "frame_helpers.h"

namespace {

const char *TALVEX = TALVEX_BINARY_DIR "/console/talvex";

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

const char *DONGLE_CALL = "N0DNG   ";
const char *REMOTE_CALL = "XRF123  ";

bool contains(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

// Where Debian's libfaketime package puts its library, the multiarch directory first.
std::string faketime_library() {
    const std::string candidates[] = {
        std::string("/usr/lib/") + TALVEX_MULTIARCH + "/faketime/libfaketime.so.1",
        "/usr/lib/faketime/libfaketime.so.1",
        "/usr/local/lib/faketime/libfaketime.so.1",
    };
    for (const std::string &p : candidates)
        if (access(p.c_str(), R_OK) == 0) return p;
    return "";
}

// When each keepalive reached the linked system and the dongle user, and each watchdog
// message reached the service manager.
struct Seen {
    std::vector<Clock::time_point> link, dongle, watchdog;
};

// The 10-second windows of [start, end) holding fewer than 5 of the moments. Peers drop
// a link after 30 s without a keepalive; even a loaded machine does better than this.
std::vector<std::string> thin_windows(const std::vector<Clock::time_point> &at, Clock::time_point start,
                                      Clock::time_point end) {
    std::vector<std::string> thin;
    for (Clock::time_point from = start; from + seconds(10) <= end; from += seconds(10)) {
        int n = 0;
        for (Clock::time_point t : at)
            if (t >= from && t < from + seconds(10)) ++n;
        if (n < 5) {
            const auto s = std::chrono::duration_cast<seconds>(from - start).count();
            thin.push_back(std::to_string(s) + "-" + std::to_string(s + 10) + " s: " + std::to_string(n));
        }
    }
    return thin;
}

// "MMDDYY", as the engine stamps its log lines, of the local date days from now.
std::string log_date_in(int days) {
    const time_t t = time(nullptr) + static_cast<time_t>(days) * 86400;
    struct tm tm;
    localtime_r(&t, &tm);
    char s[16];
    strftime(s, sizeof s, "%m%d%y", &tm);
    return s;
}

class DateStep : public ::testing::Test {
protected:
    void SetUp() override {
        faketime = faketime_library();
        if (faketime.empty())
            GTEST_SKIP() << "libfaketime not found (Debian package libfaketime, installed with faketime)";
        dir = make_temp_dir("talvex_datestep");
        ASSERT_FALSE(dir.empty());
        xrf = free_port();
        write_file(dir + "/talvex.cfg",
                   config_text({{"LINK_AT_STARTUP", "AXRF123C"}}, dir, xrf, free_port(), free_port(), free_port()));
        write_file(dir + "/gwys.txt", "XRF123 127.0.0.2 " + std::to_string(xrf) + "\n");
        step_date("+0");
    }
    void TearDown() override {
        // Ended with a signal it handles, libfaketime in it removes its files in /dev/shm.
        if (c.started()) {
            kill(c.pid(), SIGTERM);
            c.wait_exit(10000);
        }
        remove_temp_dir(dir);
    }

    // Sets the program's date this far from the real one; libfaketime rereads the file at
    // every clock call, and the rename means it never finds the file half written.
    void step_date(const char *offset) {
        write_file(dir + "/faketime.new", std::string(offset) + "\n");
        ASSERT_EQ(rename((dir + "/faketime.new").c_str(), (dir + "/faketime").c_str()), 0);
    }

    // The console program under a service manager with a watchdog, on the date of the file.
    std::vector<std::string> command() const {
        // A sanitized build refuses a library preloaded ahead of its runtime; this one
        // replaces no allocator, so the check can go.
        const char *asan = getenv("ASAN_OPTIONS");
        const std::string asan_options = std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                                         "verify_asan_link_order=0";
        return {"/usr/bin/env",
                "-u",
                "FAKETIME",  // it would take priority over the file
                "LD_PRELOAD=" + faketime,
                "FAKETIME_TIMESTAMP_FILE=" + dir + "/faketime",
                "FAKETIME_NO_CACHE=1",
                // The kernel's monotonic clock does not move when the date is set. libfaketime
                // 0.9.10 (Debian 12) reads the first name, older releases the second.
                "FAKETIME_DONT_FAKE_MONOTONIC=1",
                "DONT_FAKE_MONOTONIC=1",
                "NOTIFY_SOCKET=" + dir + "/notify",
                "WATCHDOG_USEC=3000000",
                asan_options,
                TALVEX,
                dir + "/talvex.cfg",
                dir + "/talvex.log"};
    }

    // Plays both peers as real ones do, a keepalive a second each, and notes what reaches
    // them and the notify socket, until done() holds (true) or the time is up (false).
    bool serve(Udp &remote, Udp &dongle, NotifySocket &notify, Seen &seen, Clock::duration limit,
               const std::function<bool()> &done) {
        const Bytes ours = xrf_keepalive("TE1ST   ");
        const auto end = Clock::now() + limit;
        for (;;) {
            if (done()) return true;
            if (Clock::now() >= end) return false;
            if (Clock::now() >= next_keepalive) {
                remote.send(xrf_keepalive(REMOTE_CALL), "127.0.0.1", xrf);
                dongle.send(xrf_keepalive(DONGLE_CALL), "127.0.0.1", xrf);
                next_keepalive = Clock::now() + seconds(1);
            }
            for (Bytes b = remote.recv(20); !b.empty(); b = remote.recv(0))
                if (b == ours) seen.link.push_back(Clock::now());
            for (Bytes b = dongle.recv(20); !b.empty(); b = dongle.recv(0))
                if (b == ours) seen.dongle.push_back(Clock::now());
            for (std::string m = notify.next(20); !m.empty(); m = notify.next(0))
                if (m == "WATCHDOG=1") seen.watchdog.push_back(Clock::now());
            c.read_pending();
        }
    }

    // Both peers as the status file lists them once the link is confirmed and the user known.
    bool both_listed() const {
        const std::string s = read_file(dir + "/status.txt");
        return contains(s, "A,XRF123  ,C,127.0.0.2,") && contains(s, std::string("x,") + DONGLE_CALL + ",x,127.0.0.3,");
    }

    std::string faketime, dir;
    int xrf = 0;
    Child c;
    Clock::time_point next_keepalive;
};

TEST_F(DateStep, KeepalivesWatchdogAndPeersOutlastTheDateSteppedBackThenForward) {
    Udp remote("127.0.0.2", xrf), dongle("127.0.0.3", 0);
    ASSERT_TRUE(remote.ok());
    ASSERT_TRUE(dongle.ok());
    NotifySocket notify(dir + "/notify");
    ASSERT_TRUE(notify.ok());
    ASSERT_TRUE(c.start(command()));

    // The start-up link, confirmed; then the dongle user registers with its first keepalive.
    Bytes request;
    for (int i = 0; i < 5 && request.size() != 11; ++i) request = remote.recv(10000);
    ASSERT_EQ(request, xrf_request("TE1ST   ", 'A', 'C')) << (c.read_pending(), c.output());
    remote.send(xrf_reply("TE1ST   ", 'A', 'C', "ACK"), "127.0.0.1", xrf);
    ASSERT_TRUE(c.wait_for("Connected from: [XRF123  ] C\n", 10000)) << c.output();
    Seen before;
    ASSERT_TRUE(serve(remote, dongle, notify, before, seconds(20), [&] {
        return both_listed() && !before.link.empty() && !before.dongle.empty() && !before.watchdog.empty();
    })) << "status file:\n" << read_file(dir + "/status.txt") << "\noutput:\n" << c.output();

    struct Step {
        const char *offset;
        const char *name;
    };
    // Back by more than any time-out, then forward by far more than any.
    const Step steps[] = {{"-3h", "date stepped back 3 hours"}, {"+2d", "date stepped forward 2 days"}};
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        step_date(s.offset);
        Seen seen;
        const Clock::time_point start = Clock::now();
        // Longer than the 30 s after which a silent peer is dropped, on either side.
        serve(remote, dongle, notify, seen, seconds(35), [] { return false; });
        const Clock::time_point end = Clock::now();

        EXPECT_EQ(thin_windows(seen.link, start, end), std::vector<std::string>{})
            << "keepalives reaching the linked system, per window after the step";
        EXPECT_EQ(thin_windows(seen.dongle, start, end), std::vector<std::string>{})
            << "keepalives reaching the dongle user, per window after the step";
        EXPECT_EQ(thin_windows(seen.watchdog, start, end), std::vector<std::string>{})
            << "WATCHDOG=1 messages, per window after the step";
        EXPECT_TRUE(both_listed()) << read_file(dir + "/status.txt");
        EXPECT_FALSE(contains(c.output(), "Unlinked from")) << c.output();
        EXPECT_FALSE(contains(c.output(), "timeout")) << c.output();
    }

    // The program did see the date moved: its last lines are stamped two days ahead.
    const std::string ahead = log_date_in(2);
    ASSERT_EQ(kill(c.pid(), SIGTERM), 0);
    EXPECT_EQ(c.wait_exit(10000), 0) << c.output();
    c.wait_for("talvex exiting\n", 1000);
    const std::string out = c.output();
    const size_t leaving = out.find("Leaving processing loop...\n");
    ASSERT_NE(leaving, std::string::npos) << out;
    const size_t line = out.rfind('\n', leaving) + 1;  // npos + 1 is the start
    const std::string stamped = out.substr(line, 6);
    EXPECT_TRUE(stamped == ahead || stamped == log_date_in(2)) << "stamp " << stamped << ", expected " << ahead << "\n"
                                                               << out;
}

}  // namespace
