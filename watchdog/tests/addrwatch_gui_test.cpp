// SPDX-License-Identifier: GPL-2.0-or-later
// The window program on a private X server (Xvfb): Form1 with its caption and
// size, the value labels read back from the window after a query, a failed
// query and a change of address, a script that cannot start shown in a box
// while the sequence goes on, and a screenshot in the build tree.
//
// Seam of addrwatch used here (documented in watchdog/addrwatch.cpp):
// ADDRWATCH_LABEL_DUMP=<file> receives the four value labels' texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "fake_dns.h"
#include "watch_helpers.h"
#include "time_factor.h"

namespace {

const std::string GUI = TALVEX_BINARY_DIR "/watchdog/addrwatch";
const std::string HOST = "mysite.dyn.example";
const int WAIT_MS = event_wait_ms(20000);

std::string in_path(const char *prog) {
    const char *path = getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string d;
    while (std::getline(dirs, d, ':')) {
        const std::string p = (d.empty() ? "." : d) + "/" + prog;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

// Polls cond every 50 ms until it holds or ms have passed.
bool wait_until(const std::function<bool()> &cond, int ms = WAIT_MS) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

class AddrwatchWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(GUI.c_str(), X_OK) != 0) GTEST_SKIP() << "addrwatch not built";
        xvfb_ = in_path("Xvfb");
        xdotool_ = in_path("xdotool");
        if (xvfb_.empty() || xdotool_.empty()) GTEST_SKIP() << "Xvfb or xdotool is not installed";
        start_xvfb();
    }

    void TearDown() override {
        if (xvfb_pid_ > 0) {
            kill(xvfb_pid_, SIGTERM);
            waitpid(xvfb_pid_, nullptr, 0);
        }
    }

    // A private X server on a display number of this process's own stretch;
    // Xvfb reports the number on a pipe when ready, or ends when it is taken.
    void start_xvfb() {
        const std::string xvfb_log = dir / "xvfb.log";
        for (int attempt = 0; attempt < 40 && display.empty(); ++attempt) {
            const std::string number = std::to_string(4200 + (getpid() * 13 + attempt * 7) % 4000);
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            const std::string fd_text = std::to_string(fds[1]);
            xvfb_pid_ = fork();
            if (xvfb_pid_ == 0) {
                close(fds[0]);
                const int log = open(xvfb_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                dup2(log, 1);
                dup2(log, 2);
                execl(xvfb_.c_str(), "Xvfb", (":" + number).c_str(), "-displayfd", fd_text.c_str(), "-noreset",
                      "-screen", "0", "800x600x24", "-nolisten", "tcp", static_cast<char *>(nullptr));
                _exit(127);
            }
            close(fds[1]);
            std::string reported;
            char c;
            while (read(fds[0], &c, 1) == 1 && c != '\n') reported += c;
            close(fds[0]);
            if (reported == number) {
                display = ":" + number;
            } else {
                kill(xvfb_pid_, SIGTERM);
                waitpid(xvfb_pid_, nullptr, 0);
                xvfb_pid_ = -1;
            }
        }
        ASSERT_FALSE(display.empty()) << "Xvfb did not start: " << read_text(xvfb_log);
    }

    // Runs a tool on the display to its end; what it printed, empty when it failed.
    std::string run(const std::vector<std::string> &args) {
        std::vector<std::string> argv{"/usr/bin/env", "DISPLAY=" + display};
        argv.insert(argv.end(), args.begin(), args.end());
        Child c(argv, true);
        const int rc = c.finish();
        return rc == 0 ? c.output() : "";
    }

    // The labels as the window shows them: "Label1=..." lines.
    std::string label(const std::string &name) {
        const std::string t = read_text(dir / "labels.txt");
        const size_t at = t.find(name + "=");
        if (at == std::string::npos) return "(none)";
        const size_t from = at + name.size() + 1;
        return t.substr(from, t.find('\n', from) - from);
    }

    bool label_is(const std::string &name, const std::string &value) {
        return wait_until([&] { return label(name) == value; });
    }

    TempDir dir;
    std::string display, xdotool_;

private:
    std::string xvfb_;
    pid_t xvfb_pid_ = -1;
};

// Without a display no window can open: exit status 3, as --help and addrwatch(1) say,
// and no script is started.
TEST(AddrwatchStart, WithoutADisplayItExitsThree) {
    if (access(GUI.c_str(), X_OK) != 0) GTEST_SKIP() << "addrwatch not built";
    TempDir dir;
    const std::string log = write_watch_settings(dir, HOST, "127.0.0.2:9", dir / "stop_talvex", 2);
    Child gui({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "GDK_BACKEND=x11",
               "LSAN_OPTIONS=suppressions=" TALVEX_SOURCE_DIR "/tests/gui/lsan.supp:print_suppressions=0", GUI,
               dir / "addrwatch.cfg"},
              true);
    EXPECT_EQ(gui.finish(), 3) << gui.output();
    EXPECT_EQ(read_text(log), "");
}

TEST_F(AddrwatchWindow, ShowsTheAddressesAndTheTimeOfTheChange) {
    FakeDns dns("127.0.0.2");
    ASSERT_TRUE(dns.ok());
    dns.set_answer(HOST, {"192.0.2.10"});
    // stop_talvex is missing.
    const std::string log = write_watch_settings(dir, HOST, dns.server(), dir / "stop_talvex", 2);
    Child gui({"/usr/bin/env", "DISPLAY=" + display, "GDK_BACKEND=x11", "NO_AT_BRIDGE=1",
               "ADDRWATCH_LABEL_DUMP=" + (dir / "labels.txt"),
               // GTK and its libraries keep caches to the end of the process.
               "LSAN_OPTIONS=suppressions=" TALVEX_SOURCE_DIR "/tests/gui/lsan.supp:print_suppressions=0", GUI,
               dir / "addrwatch.cfg"},
              true);

    std::string window;
    ASSERT_TRUE(wait_until([&] {
        const std::string found = run({xdotool_, "search", "--onlyvisible", "--name", "^Controllo IP dinamico$"});
        window = found.substr(0, found.find('\n'));
        return !window.empty();
    })) << gui.output();
    // 4680 x 3090 twips at 15 twips a pixel.
    EXPECT_NE(run({xdotool_, "getwindowgeometry", window}).find("Geometry: 312x206"), std::string::npos);

    ASSERT_TRUE(label_is("Label1", "192.0.2.10")) << read_text(dir / "labels.txt") << gui.output();
    EXPECT_TRUE(label_is("Label2", "192.0.2.10"));
    EXPECT_EQ(label("Label9"), "");
    EXPECT_TRUE(wait_until([&] { return label("Label3") == "2"; })) << read_text(dir / "labels.txt");

    // A refused query shows the failure and keeps the old address.
    dns.set_mode(FakeDns::Mode::Refuse);
    EXPECT_TRUE(label_is("Label1", "query failed")) << read_text(dir / "labels.txt");
    EXPECT_EQ(label("Label2"), "192.0.2.10");
    dns.set_mode(FakeDns::Mode::Answer);

    dns.set_answer(HOST, {"192.0.2.20", "192.0.2.21"});
    EXPECT_TRUE(label_is("Label2", "192.0.2.20 192.0.2.21")) << read_text(dir / "labels.txt");
    EXPECT_EQ(label("Label1"), "192.0.2.20 192.0.2.21");
    EXPECT_NE(label("Label9"), "");
    EXPECT_TRUE(wait_until([&] { return count_of(read_text(log), "\n") == 5; })) << read_text(log);
    EXPECT_EQ(read_text(log), "start_korimo\nstart_talvex\nstop_korimo\nstart_korimo\nstart_talvex\n");
    const std::string box = run({xdotool_, "search", "--onlyvisible", "--name", "^addrwatch$"});
    ASSERT_FALSE(box.empty()) << "no box";
    // OK closes the box; the window stays.
    run({xdotool_, "windowfocus", "--sync", box.substr(0, box.find('\n'))});
    run({xdotool_, "key", "Return"});
    EXPECT_TRUE(wait_until([&] { return run({xdotool_, "search", "--onlyvisible", "--name", "^addrwatch$"}).empty(); }));
    EXPECT_TRUE(gui.wait_for("addrwatch: Cannot start STOP_TALVEX " + (dir / "stop_talvex") +
                             ": No such file or directory; step skipped\n"))
        << gui.output();

    const std::string import = in_path("import");
    if (!import.empty()) {
        const std::string shot = TALVEX_BINARY_DIR "/addrwatch_screenshot.png";
        Child c({"/usr/bin/env", "DISPLAY=" + display, import, "-window", "root", shot}, true);
        EXPECT_EQ(c.finish(), 0) << c.output();
        std::printf("screenshot saved: %s\n", shot.c_str());
    }
    kill(gui.pid(), SIGTERM);
    gui.wait_exit(WAIT_MS);
}

}  // namespace
