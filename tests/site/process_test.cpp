// SPDX-License-Identifier: GPL-2.0-or-later
// Starting programs for site scripts: word splitting, start without waiting,
// failures with their error number, no inherited descriptors, session, input or
// signal settings, no zombies.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "site/process.h"

namespace {

using Words = std::vector<std::string>;

TEST(SplitCommandLine, QuotesGroupBackslashesStay) {
    struct Case {
        const char *line;
        Words words;
    };
    const Case cases[] = {
        {"/C \"/tmp/ann\\exec_A.bat\"", {"/C", "/tmp/ann\\exec_A.bat"}},
        {"/C \"/tmp/my dir\\exec_7.bat\"", {"/C", "/tmp/my dir\\exec_7.bat"}},
        {"a  b\tc ", {"a", "b", "c"}},
        {"  ", {}},
        {"", {}},
        {"\"\"", {""}},
        {"a\"b c\"d e", {"ab cd", "e"}},
        {"\"unterminated word", {"unterminated word"}},
        {"x\\\"y z\"", {"x\\y z"}},
        {"$(echo hi) ;|&", {"$(echo", "hi)", ";|&"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(split_command_line(c.line), c.words);
    }
    EXPECT_TRUE(split_command_line(nullptr).empty());
}

class StartProcess : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir("talvex_proc");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { remove_temp_dir(dir); }

    std::string script(const std::string &name, const std::string &body, mode_t mode = 0755) {
        const std::string p = dir + "/" + name;
        write_file(p, "#!/bin/sh\n" + body);
        chmod(p.c_str(), mode);
        return p;
    }

    // Waits for a file to hold a complete last line.
    std::string wait_line(const std::string &p, int ms = 10000) {
        for (int waited = 0; waited < ms; waited += 20) {
            const std::string s = read_file(p);
            if (!s.empty() && s.back() == '\n') return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return read_file(p);
    }

    static void expect_no_children() {
        int st;
        errno = 0;
        EXPECT_EQ(waitpid(-1, &st, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }

    std::string dir;
};

// The program gets exactly the words of the command line and runs on while we go on.
TEST_F(StartProcess, RunsWithTheWordsAndDoesNotWait) {
    const std::string out = dir + "/out", go = dir + "/go";
    const std::string prog = script("rec",
                                    "for a in \"$@\"; do printf '[%s]' \"$a\"; done > '" + out +
                                        ".tmp'\n"
                                        "i=0; while [ ! -e '" + go + "' ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done\n"
                                        "if [ -e '" + go + "' ]; then echo ' go' >> '" + out + ".tmp'; else echo ' waited' >> '" +
                                        out + ".tmp'; fi\n"
                                        "mv '" + out + ".tmp' '" + out + "'\n");
    int err = -1;
    ASSERT_TRUE(start_process(prog.c_str(), "/C \"a dir\\exec_A.bat\" \"\" x", &err));
    EXPECT_EQ(err, 0);
    // Only now may the script finish: a start that waited would have seen no "go".
    write_file(go, "");
    EXPECT_EQ(wait_line(out), "[/C][a dir\\exec_A.bat][][x] go\n");
    expect_no_children();
}

TEST_F(StartProcess, FailuresReportTheErrorNumber) {
    struct Case {
        const char *what;
        std::string program;
        int err;
    };
    const Case cases[] = {
        {"missing", dir + "/nothing-here", ENOENT},
        {"not executable", script("plain", "exit 0\n", 0644), EACCES},
        {"a directory", dir, EACCES},
        {"empty name", "", ENOENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int err = 0;
        EXPECT_FALSE(start_process(c.program.c_str(), "/C \"x\\exec_A.bat\"", &err));
        EXPECT_EQ(err, c.err);
        expect_no_children();
    }
}

// The script sees standard input, output and error and nothing else of ours,
// neither the engine's sockets nor a descriptor opened without close-on-exec.
TEST_F(StartProcess, DescriptorsAreNotInherited) {
    const int plain = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    const int cloexec = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(plain, 3);
    ASSERT_GE(sock, 3);
    ASSERT_GE(cloexec, 3);
    const std::string out = dir + "/fds.out";
    std::string body = "r=''\nfor fd in 0 1 2";
    for (int fd : {plain, sock, cloexec}) body += " " + std::to_string(fd);
    body += "; do if [ -e /proc/$$/fd/$fd ]; then r=\"$r $fd\"; fi; done\necho \"open:$r\" > '" + out + ".tmp'\nmv '" +
            out + ".tmp' '" + out + "'\n";
    const std::string prog = script("fds", body);
    int err = 0;
    ASSERT_TRUE(start_process(prog.c_str(), "", &err));
    EXPECT_EQ(wait_line(out), "open: 0 1 2\n");
    close(plain);
    close(sock);
    close(cloexec);
    expect_no_children();
}

// Nothing of the engine's terminal, input or signal settings reaches the script: it
// runs in a session of its own, reads /dev/null, blocks nothing and dies of SIGPIPE.
TEST_F(StartProcess, StartsDetachedWithNullInputAndDefaultSignals) {
    // Give ourselves an input and signal settings the script must not inherit.
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    const int saved_in = dup(0);
    ASSERT_GE(saved_in, 0);
    ASSERT_EQ(dup2(in[0], 0), 0);
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);
    const auto old_pipe = signal(SIGPIPE, SIG_IGN);

    // The commands read their own settings, which they have from the script: the
    // shell briefly blocks every signal of its own while it forks them.
    const std::string out = dir + "/detached.out";
    const std::string prog = script("detached",
                                    "{ ps -o sid= -p $$; readlink /proc/self/fd/0\n"
                                    "  sed -n 's/^SigBlk:[[:space:]]*//p; s/^SigIgn:[[:space:]]*//p' /proc/self/status\n"
                                    "} > '" + out + ".tmp'\nmv '" + out + ".tmp' '" + out + "'\n");
    int err = 0;
    const bool started = start_process(prog.c_str(), "", &err);

    signal(SIGPIPE, old_pipe);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    dup2(saved_in, 0);
    close(saved_in);
    close(in[0]);
    close(in[1]);
    ASSERT_TRUE(started) << err;

    std::istringstream seen(wait_line(out));
    long sid = 0;
    std::string input, blocked, ignored;
    seen >> sid >> input >> blocked >> ignored;
    ASSERT_FALSE(ignored.empty()) << seen.str();
    EXPECT_GT(sid, 0);
    EXPECT_NE(sid, static_cast<long>(getsid(0)));
    EXPECT_EQ(input, "/dev/null");
    EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0u) << blocked;
    EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << ignored;
    expect_no_children();
}

// The command-interpreter stand-in a Linux site names as SHELL_BIN.
TEST_F(StartProcess, ContribStandInRunsTheScript) {
    const std::string sub = dir + "/site scripts";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    const std::string out = dir + "/ran";
    write_file(sub + "/exec_Q.bat", "echo \"ran $0 in $(pwd)\" > '" + out + ".tmp'\nmv '" + out + ".tmp' '" + out + "'\n");
    const std::string cmd = TALVEX_BINARY_DIR "/contrib/talvex-cmd";
    int err = 0;
    ASSERT_TRUE(start_process(cmd.c_str(), ("/C \"" + sub + "\\exec_Q.bat\"").c_str(), &err));
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(wait_line(out), "ran " + sub + "/exec_Q.bat in " + cwd + "\n");
    expect_no_children();
}

TEST_F(StartProcess, ContribStandInRefusesOtherCalls) {
    const std::string cmd = std::string("'") + TALVEX_BINARY_DIR "/contrib/talvex-cmd'";
    struct Case {
        std::string args;
        int status;
    };
    const Case cases[] = {
        {"", 2},
        {"/C", 2},
        {"/K '" + dir + "\\exec_A.bat'", 2},
        {"/C '" + dir + "\\exec_A.bat' extra", 2},
        {"/C '" + dir + "\\exec_A.bat' 2>/dev/null", 1},  // no such script
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const int st = std::system((cmd + " " + c.args + " 2>/dev/null").c_str());
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), c.status);
    }
}

}  // namespace
