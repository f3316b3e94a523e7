// The console program end to end: started on a generated configuration, stopped with a signal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "fixture.h"

namespace {

const char *TALVEX = TALVEX_BINARY_DIR "/console/talvex";

struct Child {
    pid_t pid = -1;
    int out = -1;  // the child's standard output
    std::string seen;

    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }

    bool start(const std::vector<std::string> &args) {
        int p[2];
        if (pipe(p) != 0) return false;
        pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            close(p[0]);
            close(p[1]);
            std::vector<char *> argv;
            for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(p[1]);
        out = p[0];
        return pid > 0;
    }

    // Reads standard output until it holds needle or the time is up.
    bool wait_for(const std::string &needle, int ms = 5000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (seen.find(needle) == std::string::npos) {
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0) return false;
            pollfd pf{out, POLLIN, 0};
            if (poll(&pf, 1, left) <= 0) return false;
            char buf[4096];
            const ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) return false;
            seen.append(buf, n);
        }
        return true;
    }

    // Exit code, or -1 when it did not end in time.
    int wait_exit(int ms = 5000) {
        for (int i = 0; i < ms / 10; ++i) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            usleep(10000);
        }
        return -1;
    }
};

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/talvex_console_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        xrf = free_port();
        const std::string cfg =
            "OWNER=TE1ST\nLOGIN_CALL=TE1ST\nADMIN=TE1ST\nLINK_UNLINK_USER=TE1ST\nONLY_ADMIN_LOGIN=N\n"
            "ONLY_LINK_UNLINK=N\nRMT_XRF_PORT=" +
            std::to_string(xrf) + "\nRMT_REF_PORT=" + std::to_string(free_port()) +
            "\nMY_TALVEX_IP=127.0.0.1\nMY_TALVEX_PORT=" + std::to_string(free_port()) +
            "\nTO_G2_EXTERNAL_IP=127.0.0.1\nTO_G2_EXTERNAL_PORT=" + std::to_string(free_port()) +
            "\nQSO_DETAILS=N\nGWYS=" + dir + "/gwys.txt\nSTATUS_FILE=" + dir +
            "/status.txt\nDELAY_BETWEEN=20\nRPTR_ACK=N\nANNOUNCE=N\nANNOUNCE_DIR=" + dir +
            "\nSHELL_BIN=/bin/true\nDELAY_BEFORE=1\nLINK_AT_STARTUP=\nMAX_DONGLES=5\n";
        write_file(dir + "/talvex.cfg", cfg);
        write_file(dir + "/gwys.txt", "XRF123 127.0.0.2 " + std::to_string(xrf) + "\n");
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        (void)system(cmd.c_str());
    }
    std::string dir;
    int xrf = 0;
};

TEST_F(ConsoleTest, RunsUntilSignalledThenShutsDownInOrder) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        unlink((dir + "/talvex.log").c_str());
        Child c;
        ASSERT_TRUE(c.start({TALVEX, dir + "/talvex.cfg", dir + "/talvex.log"}));
        ASSERT_TRUE(c.wait_for("initialized...entering processing loop\n")) << c.seen;
        kill(c.pid, sig);
        EXPECT_EQ(c.wait_exit(), 0);
        c.wait_for("talvex exiting\n", 1000);
        EXPECT_NE(c.seen.find("Leaving processing loop...\n"), std::string::npos) << c.seen;
        EXPECT_NE(c.seen.find("Closed MY_TALVEX_PORT\n"), std::string::npos);
        EXPECT_NE(c.seen.find("talvex exiting\n"), std::string::npos);
        // Every line went to the log file as well, in the same order.
        EXPECT_EQ(read_file(dir + "/talvex.log"), c.seen);
        EXPECT_EQ(read_file(dir + "/status.txt"), "");
    }
}

TEST_F(ConsoleTest, NoArgumentsExitsWithOne) {
    Child c;
    ASSERT_TRUE(c.start({TALVEX}));
    EXPECT_EQ(c.wait_exit(), 1);
    c.wait_for("Usage", 1000);
    EXPECT_NE(c.seen.find("Usage: ./talvex talvex.cfg [talvex.log]\n"), std::string::npos);
}

}  // namespace
