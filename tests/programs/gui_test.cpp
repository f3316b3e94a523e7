// SPDX-License-Identifier: GPL-2.0-or-later
// The window program, run as a child process on a private X server (Xvfb) and
// driven with xdotool: the log lines reach the window in order and unchanged,
// File / Exit and SIGTERM unlink a linked remote before the program ends, the
// engine's own end shows "Processing stopped." and closes the window after OK,
// and a start without arguments shows only the "Config file required" box.
//
// Seams of talvex_gui used here (documented in gui/talvex_gui_Frm.cpp):
// TALVEX_GUI_BOX_ECHO=1 mirrors every message box on standard output,
// TALVEX_GUI_TEXT_DUMP=<file> writes the window's text to <file> when it closes,
// TALVEX_GUI_STATE_DUMP=<file> the module state lines above it.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>

#include "fixture.h"
#include "frame_helpers.h"
#include "time_factor.h"

extern char **environ;

namespace {

const std::string GUI = TALVEX_BINARY_DIR "/gui/talvex_gui";
// Generous limits so that a hung program fails the test instead of blocking it.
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

// A child process with its own argument vector and extra environment; its
// standard output goes to out_path, its standard error to err_path (or out_path).
class Child {
public:
    Child(const std::vector<std::string> &args, const std::vector<std::string> &env, const std::string &out_path,
          const std::string &cwd = "", const std::string &err_path = "") {
        std::vector<std::string> envs = env;
        for (char **e = environ; *e; ++e) {
            const std::string kv = *e;
            const std::string key = kv.substr(0, kv.find('=') + 1);
            bool overridden = false;
            for (const std::string &x : env) overridden = overridden || x.compare(0, key.size(), key) == 0;
            if (!overridden) envs.push_back(kv);
        }
        std::vector<char *> argv, envp;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        for (const std::string &e : envs) envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);

        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int efd = err_path.empty() ? fd : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) dup2(fd, 1);
            if (efd >= 0) dup2(efd, 2);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
    }
    ~Child() {
        if (running()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }
    bool running() {
        if (pid_ <= 0 || exited_) return false;
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            exited_ = true;
            status_ = st;
        }
        return !exited_;
    }
    // The exit code, or -1 when the program did not end within ms (it is then killed).
    int wait(int ms = WAIT_MS) {
        if (!wait_until([this] { return !running(); }, ms)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            exited_ = true;
            return -1;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
};

class GuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(GUI.c_str(), X_OK) != 0) GTEST_SKIP() << "talvex_gui not built";
        xvfb_ = in_path("Xvfb");
        xdotool_ = in_path("xdotool");
        if (xvfb_.empty()) GTEST_SKIP() << "Xvfb is not installed";
        if (xdotool_.empty()) GTEST_SKIP() << "xdotool is not installed";

        tmpdir = make_temp_dir("talvex_gui");
        ASSERT_FALSE(tmpdir.empty());
        start_xvfb();
        if (HasFatalFailure()) return;
        xrf_port = free_port();
        ref_port = free_port();
        rptr_port = free_port();
        g2_port = free_port();
    }

    void TearDown() override {
        if (xvfb_pid_ > 0) {
            kill(xvfb_pid_, SIGTERM);
            waitpid(xvfb_pid_, nullptr, 0);
        }
        remove_temp_dir(tmpdir);
    }

    // A private X server on a display number of this process's own stretch, far
    // from the numbers that parallel tests would otherwise all reuse at once.
    // Xvfb reports the number on a pipe when it is ready, or ends when the
    // number is taken; then the next one is tried.
    void start_xvfb() {
        const std::string xvfb_log = tmpdir + "/xvfb.log";
        for (int attempt = 0; attempt < 40 && display.empty(); ++attempt) {
            const std::string number = std::to_string(100 + (getpid() * 13 + attempt * 7) % 4000);
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            const std::string fd_text = std::to_string(fds[1]);
            const std::string shown = ":" + number;
            xvfb_pid_ = fork();
            if (xvfb_pid_ == 0) {
                close(fds[0]);
                const int log = open(xvfb_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                dup2(log, 1);
                dup2(log, 2);
                execl(xvfb_.c_str(), "Xvfb", shown.c_str(), "-displayfd", fd_text.c_str(), "-noreset", "-screen", "0",
                      "1024x768x24", "-nolisten", "tcp", static_cast<char *>(nullptr));
                _exit(127);
            }
            close(fds[1]);
            std::string reported;
            char c;
            while (read(fds[0], &c, 1) == 1 && c != '\n') reported += c;
            close(fds[0]);
            if (reported == number) {
                display = shown;
            } else {
                kill(xvfb_pid_, SIGTERM);
                waitpid(xvfb_pid_, nullptr, 0);
                xvfb_pid_ = -1;
            }
        }
        ASSERT_FALSE(display.empty()) << "Xvfb did not start: " << read_file(xvfb_log);
    }

    std::vector<std::string> gui_env(const std::vector<std::string> &extra = {}) const {
        std::vector<std::string> env = extra;
        env.insert(env.end(), {"DISPLAY=" + display, "TALVEX_GUI_BOX_ECHO=1", "TALVEX_GUI_TEXT_DUMP=" + dump_path(),
                "TALVEX_GUI_STATE_DUMP=" + state_path(),
                // GTK and its libraries keep caches to the end of the process.
                "LSAN_OPTIONS=suppressions=" TALVEX_SOURCE_DIR "/tests/gui/lsan.supp:print_suppressions=0",
                "NO_AT_BRIDGE=1", "GDK_BACKEND=x11"});
        return env;
    }

    std::unique_ptr<Child> start_gui(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
        std::vector<std::string> argv{GUI};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Child>(argv, gui_env(env), out_path(), tmpdir, err_path());
    }

    // Runs xdotool to its end and returns what it printed. A search that
    // finds nothing ends with 1; every other command must succeed.
    std::string xdotool(const std::vector<std::string> &args) {
        std::vector<std::string> argv{xdotool_};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string out = tmpdir + "/xdotool.out";
        Child c(argv, {"DISPLAY=" + display}, out);
        const int rc = c.wait();
        if (args[0] != "search") {
            EXPECT_EQ(rc, 0) << "xdotool " << args[0] << ": " << read_file(out);
        }
        return rc == 0 ? read_file(out) : "";
    }

    // The first visible window whose name matches the pattern; empty after the
    // time limit or when the program has ended.
    std::string find_window(const std::string &pattern, Child &gui) {
        std::string id;
        wait_until([&] {
            const std::string out = xdotool({"search", "--onlyvisible", "--name", pattern});
            id = out.substr(0, out.find('\n'));
            return !id.empty() || !gui.running();
        });
        return id;
    }

    bool visible(const std::string &pattern) { return !xdotool({"search", "--onlyvisible", "--name", pattern}).empty(); }

    void keys(const std::string &window, const std::vector<std::string> &k) {
        xdotool({"windowfocus", "--sync", window});
        for (const std::string &key : k) xdotool({"key", key});
    }

    // File / Exit through the real menu.
    void file_exit(Child &gui) {
        const std::string w = find_window("^talvex_gui$", gui);
        ASSERT_FALSE(w.empty()) << "main window not shown";
        keys(w, {"alt+f", "Return"});
    }

    void screenshot(const std::string &name) {
        const std::string import = in_path("import");
        if (import.empty()) {
            std::printf("ImageMagick import not installed: no screenshot %s\n", name.c_str());
            return;
        }
        const std::string path = std::string(TALVEX_BINARY_DIR) + "/" + name;
        Child c({import, "-window", "root", path}, {"DISPLAY=" + display}, tmpdir + "/import.out");
        EXPECT_EQ(c.wait(), 0) << read_file(tmpdir + "/import.out");
        std::printf("screenshot saved: %s\n", path.c_str());
    }

    // A complete configuration with its files in dir and the gateway list naming XRF123.
    std::string write_config(const std::string &dir, const std::string &link_at_startup) {
        const std::string text = config_text({{"OWNER", "te1st"},
                                              {"QSO_DETAILS", "Y"},
                                              {"STATUS_FILE", dir + "/talvex.status"},
                                              {"LINK_AT_STARTUP", link_at_startup}},
                                             dir, xrf_port, ref_port, rptr_port, g2_port);
        write_file(dir + "/gwys.txt", "XRF123 127.0.0.2 " + std::to_string(xrf_port) + "\n");
        const std::string path = dir + "/talvex.cfg";
        write_file(path, text);
        return path;
    }

    // Standard output carries only the mirrored boxes; toolkit chatter goes to standard error.
    std::string out_path() const { return tmpdir + "/gui.out"; }
    std::string err_path() const { return tmpdir + "/gui.err"; }
    std::string output() const {
        return read_file(out_path()) + read_file(err_path()) + "\nXvfb " + display + ":\n" + read_file(tmpdir + "/xvfb.log");
    }
    std::string dump_path() const { return tmpdir + "/window.txt"; }
    std::string state_path() const { return tmpdir + "/state.txt"; }
    std::string log_path() const { return tmpdir + "/talvex.log"; }
    bool log_has(const std::string &s) const { return read_file(log_path()).find(s) != std::string::npos; }

    std::string tmpdir, display;
    int xrf_port = 0, ref_port = 0, rptr_port = 0, g2_port = 0;

private:
    std::string xvfb_, xdotool_;
    pid_t xvfb_pid_ = -1;
};

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string l;
    while (std::getline(ss, l)) out.push_back(l);
    return out;
}

TEST_F(GuiTest, WindowShowsEveryLogLineLiterallyAndInOrder) {
    // Percent signs in the paths reach the log lines as they are.
    const std::string dir = tmpdir + "/site%s%d%%n";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    auto gui = start_gui({write_config(dir, ""), log_path()});
    ASSERT_TRUE(wait_until([&] { return log_has("initialized...entering processing loop\n"); }))
        << output() << read_file(log_path());
    // Everything logged before File / Exit is in the window when it closes.
    ASSERT_TRUE(wait_until([&] { return visible("^talvex_gui$"); }));
    file_exit(*gui);
    EXPECT_EQ(gui->wait(), 0) << output();

    const std::string log = read_file(log_path());
    const std::string shown = read_file(dump_path());
    // The window holds the log from its start to the close, byte for byte.
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(log.compare(0, shown.size(), shown), 0) << "window:\n" << shown << "\nlog:\n" << log;
    EXPECT_NE(shown.find(":GWYS=[" + dir + "/gwys.txt]\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find(":Trying to open file " + dir + "/gwys.txt\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find(":talvex 2.78 initialized...entering processing loop\n"), std::string::npos);
    // The engine's shutdown ran to its end after the window had gone; no box after a user close.
    const std::vector<std::string> tail = lines_of(log);
    ASSERT_GE(tail.size(), 4u);
    EXPECT_NE(tail.back().find(":talvex exiting"), std::string::npos) << log;
    EXPECT_EQ(read_file(out_path()).find("box ["), std::string::npos) << output();
}

TEST_F(GuiTest, WindowKeepsTheNewestLinesOfALongRun) {
    constexpr size_t WINDOW_LOG_LINES = 10000;  // what the window promises to keep
    // Every repeated ADMIN line logs two lines: more than the window keeps before the loop starts.
    const std::string cfg = write_config(tmpdir, "");
    std::string extra;
    for (int i = 0; i < 5200; ++i) extra += "ADMIN=w1aw\n";
    write_file(cfg, read_file(cfg) + extra);
    auto gui = start_gui({cfg, log_path()});
    ASSERT_TRUE(wait_until([&] { return log_has("initialized...entering processing loop\n"); }))
        << output() << read_file(log_path());
    ASSERT_TRUE(wait_until([&] { return visible("^talvex_gui$"); }));
    file_exit(*gui);
    EXPECT_EQ(gui->wait(), 0) << output();

    const std::string log = read_file(log_path());
    const std::string shown = read_file(dump_path());
    const size_t shown_lines = lines_of(shown).size();
    ASSERT_GT(lines_of(log).size(), WINDOW_LOG_LINES + 100);
    EXPECT_GE(shown_lines, WINDOW_LOG_LINES);
    EXPECT_LT(shown_lines, WINDOW_LOG_LINES + 100);
    // The newest lines, whole and in order: the window's text is one stretch of the log.
    ASSERT_NE(shown.find('\n'), std::string::npos);
    EXPECT_NE(log.find(shown), std::string::npos);
    EXPECT_EQ(shown.find("Reading file"), std::string::npos) << "the oldest lines are gone";
    EXPECT_NE(shown.find(":talvex 2.78 initialized...entering processing loop\n"), std::string::npos);
}

TEST_F(GuiTest, FileExitUnlinksTheLinkedRemoteBeforeTheProgramEnds) {
    Udp remote("127.0.0.2", xrf_port);
    ASSERT_TRUE(remote.ok());
    auto gui = start_gui({write_config(tmpdir, "AXRF123C"), log_path()});

    // The engine asks XRF123 for a link of its module A with the remote's module C.
    std::vector<Bytes> requests;
    wait_until([&] {
        Bytes b = remote.recv(100);
        if (b.size() == 11) requests.push_back(b);
        return requests.size() == 5;
    });
    ASSERT_EQ(requests.size(), 5u) << read_file(log_path());
    for (const Bytes &r : requests) EXPECT_EQ(r, xrf_request("TE1ST   ", 'A', 'C'));

    // The remote accepts; the link is up once the engine says so.
    remote.send(xrf_reply("TE1ST   ", 'A', 'C', "ACK"), "127.0.0.1", xrf_port);
    EXPECT_TRUE(wait_until([&] { return log_has("Connected from: [XRF123  ] C\n"); }, 5000)) << read_file(log_path());
    ASSERT_TRUE(gui->running());
    screenshot("gui_screenshot.png");

    file_exit(*gui);
    EXPECT_EQ(gui->wait(), 0) << output();

    // The program has ended: whatever it sent is waiting at the remote.
    const Bytes unlink = xrf_request("TE1ST   ", 'A', ' ');
    int unlinks = 0;
    for (const Bytes &b : remote.drain()) {
        if (b.size() == 11 && b[9] == ' ') {
            EXPECT_EQ(b, unlink);
            ++unlinks;
        }
    }
    EXPECT_EQ(unlinks, 5) << read_file(log_path());
    const std::string log = read_file(log_path());
    const size_t leaving = log.find(":Leaving processing loop...\n");
    EXPECT_NE(leaving, std::string::npos) << log;
    EXPECT_NE(log.find(":Closed MY_TALVEX_PORT\n"), std::string::npos) << log;
    EXPECT_EQ(read_file(tmpdir + "/talvex.status"), "");
    EXPECT_EQ(read_file(out_path()).find("box ["), std::string::npos) << output();
    // Above the log, the window showed the link as it stood when it closed.
    EXPECT_EQ(read_file(state_path()),
              "A: XRF123 C over XRF, connected\nB: not linked\nC: not linked\nDongle users: 0");
}

// SIGTERM is a stop asked for, as File / Exit is: the engine's orderly shutdown (the unlink
// reaches the linked remote), then the window closes by itself, with no box to answer.
TEST_F(GuiTest, SigtermStopsLikeFileExit) {
    Udp remote("127.0.0.2", xrf_port);
    ASSERT_TRUE(remote.ok());
    auto gui = start_gui({write_config(tmpdir, "AXRF123C"), log_path()});
    ASSERT_EQ(remote.recv(WAIT_MS), xrf_request("TE1ST   ", 'A', 'C')) << read_file(log_path());
    remote.send(xrf_reply("TE1ST   ", 'A', 'C', "ACK"), "127.0.0.1", xrf_port);
    ASSERT_TRUE(wait_until([&] { return log_has("Connected from: [XRF123  ] C\n"); })) << read_file(log_path());
    ASSERT_TRUE(wait_until([&] { return visible("^talvex_gui$"); }));
    remote.drain();

    kill(gui->pid(), SIGTERM);
    // Gone within 5 seconds, without anyone at the screen.
    EXPECT_EQ(gui->wait(5000), 0) << output() << read_file(log_path());

    int unlinks = 0;
    for (const Bytes &b : remote.drain())
        if (b == xrf_request("TE1ST   ", 'A', ' ')) ++unlinks;
    EXPECT_EQ(unlinks, 5) << read_file(log_path());
    const std::string log = read_file(log_path());
    for (const char *line : {":Leaving processing loop...\n", ":Closed MY_TALVEX_PORT\n", ":talvex exiting\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(read_file(out_path()).find("box ["), std::string::npos) << output();
    EXPECT_EQ(read_file(dump_path()), log);
}

// The engine ends on its own, here on a configuration it refuses: the lines, then
// "Processing stopped.", then the window closes once the box is answered.
TEST_F(GuiTest, RefusedConfigurationShowsProcessingStoppedThenCloses) {
    // A configuration that cannot be opened, with a name longer than a log line,
    // holding format characters and a non-ASCII letter that the engine must get
    // as the very bytes given, whatever the locale.
    const std::string missing = tmpdir + "/no%s%n%d\xc3\xa9";
    const std::string cfg = missing + std::string(1200, 'x') + ".cfg";
    auto gui = start_gui({cfg, log_path()}, {"LC_ALL=C"});

    const std::string box = find_window("^talvex$", *gui);
    ASSERT_FALSE(box.empty()) << "no box; output:\n" << output() << read_file(log_path());
    EXPECT_EQ(read_file(out_path()), "box [talvex] (information) Processing stopped.\n");
    // The engine has finished, the window waits for the answer.
    EXPECT_TRUE(log_has(":talvex exiting\n"));
    EXPECT_TRUE(gui->running());
    EXPECT_TRUE(visible("^talvex_gui$"));
    screenshot("gui_screenshot_stopped.png");

    keys(box, {"Return"});
    // The program ends with the engine's exit code: a refused configuration is no clean stop.
    EXPECT_EQ(gui->wait(), 2) << output();

    // Every line reached the window, in order and unchanged.
    const std::string log = read_file(log_path());
    EXPECT_EQ(read_file(dump_path()), log);
    // The long lines are cut as the log cuts them: 1092 characters, no line end, the next
    // line's time stamp follows at once; between them the reason, on a line of its own.
    EXPECT_EQ(log.find(":Failed to open file " + missing + "xxx"), 18u) << log.substr(0, 80);
    EXPECT_EQ(log.substr(0, 1092).find('\n'), std::string::npos);
    EXPECT_EQ(log.find(":The reason: File name too long\n"), 1092u + 18u) << log.substr(0, 1200);
    EXPECT_NE(log.find(":Failed to process config file " + missing + "xxx"), std::string::npos) << log.substr(0, 1200);
    EXPECT_NE(log.find("talvex exiting\n"), std::string::npos) << log;
}

TEST_F(GuiTest, NoArgumentShowsOnlyTheConfigBox) {
    auto gui = start_gui({});
    const std::string box = find_window("^talvex$", *gui);
    ASSERT_FALSE(box.empty()) << output();
    EXPECT_EQ(read_file(out_path()), "box [talvex] (error) Config file required\n");
    EXPECT_FALSE(visible("^talvex_gui$"));
    keys(box, {"Return"});
    EXPECT_EQ(gui->wait(), 1) << output();
    // Nothing else was said and no engine ran.
    EXPECT_EQ(read_file(out_path()), "box [talvex] (error) Config file required\n");
    EXPECT_EQ(access(dump_path().c_str(), F_OK), -1);
}

}  // namespace
