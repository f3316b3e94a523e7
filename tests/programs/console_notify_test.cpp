// SPDX-License-Identifier: GPL-2.0-or-later
// The console program under a service manager: what it tells a notify socket
// (as systemd's Type=notify and WatchdogSec would read it) from start to stop.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "fixture.h"
#include "notify_socket.h"

namespace {

const char *TALVEX = TALVEX_BINARY_DIR "/console/talvex";

class ConsoleNotifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir("talvex_notify");
        ASSERT_FALSE(dir.empty());
        write_file(dir + "/gwys.txt", "");
    }
    void TearDown() override { remove_temp_dir(dir); }
    void configure(const std::map<std::string, std::string> &over) {
        write_file(dir + "/talvex.cfg", config_text(over, dir, free_port(), free_port(), free_port(), free_port()));
    }
    // The console program with the environment systemd gives a Type=notify unit with a watchdog.
    std::vector<std::string> under_systemd() const {
        return {"/usr/bin/env", "NOTIFY_SOCKET=" + dir + "/notify", "WATCHDOG_USEC=3000000", TALVEX,
                dir + "/talvex.cfg"};
    }
    std::string dir;
};

TEST_F(ConsoleNotifyTest, ReadyOnceTheLoopRunsThenWatchdogFromTheLoopThenStopping) {
    configure({});
    NotifySocket notify(dir + "/notify");
    ASSERT_TRUE(notify.ok());
    Child c(under_systemd());

    // Ready only once the sockets are bound and the loop runs, before any watchdog message.
    EXPECT_EQ(notify.next(), "READY=1") << c.output();
    EXPECT_TRUE(c.wait_for("initialized...entering processing loop\n")) << c.output();
    // The loop's tick feeds the watchdog, second after second.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(notify.next(), "WATCHDOG=1") << i << "\n" << c.output();

    kill(c.pid(), SIGTERM);
    std::string msg;
    do msg = notify.next();
    while (msg == "WATCHDOG=1");
    EXPECT_EQ(msg, "STOPPING=1") << c.output();
    EXPECT_EQ(c.wait_exit(), 0) << c.output();
    c.wait_for("talvex exiting\n", 1000);
    EXPECT_NE(c.output().find("Leaving processing loop...\n"), std::string::npos) << c.output();
    // Nothing after the stop: systemd must not think it ready again.
    EXPECT_EQ(notify.next(0), "");
}

// A start that fails never reports ready, so systemd sees a failed start, not a
// service that came up and died.
TEST_F(ConsoleNotifyTest, FailedStartNeverReportsReady) {
    struct Case {
        const char *name;
        std::map<std::string, std::string> over;
        int code;
    };
    const Case cases[] = {
        {"configuration refused", {{"OWNER", "-"}}, 2},
        {"gateway list missing", {{"GWYS", "/nonexistent/gwys.txt"}}, 3},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        configure(t.over);
        NotifySocket notify(dir + "/notify");
        ASSERT_TRUE(notify.ok());
        Child c(under_systemd());
        EXPECT_EQ(c.finish(), t.code) << c.output();
        EXPECT_EQ(notify.next(0), "") << c.output();
    }
}

}  // namespace
