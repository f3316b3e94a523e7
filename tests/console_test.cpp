// The console program end to end: started on a generated configuration, stopped with a signal.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "child_process.h"
#include "fixture.h"

namespace {

const char *TALVEX = TALVEX_BINARY_DIR "/console/talvex";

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
        ASSERT_TRUE(c.wait_for("initialized...entering processing loop\n")) << c.output();
        kill(c.pid(), sig);
        EXPECT_EQ(c.wait_exit(), 0);
        c.wait_for("talvex exiting\n", 1000);
        EXPECT_NE(c.output().find("Leaving processing loop...\n"), std::string::npos) << c.output();
        EXPECT_NE(c.output().find("Closed MY_TALVEX_PORT\n"), std::string::npos);
        EXPECT_NE(c.output().find("talvex exiting\n"), std::string::npos);
        // Every line went to the log file as well, in the same order.
        EXPECT_EQ(read_file(dir + "/talvex.log"), c.output());
        EXPECT_EQ(read_file(dir + "/status.txt"), "");
    }
}

TEST_F(ConsoleTest, NoArgumentsExitsWithOne) {
    Child c;
    ASSERT_TRUE(c.start({TALVEX}));
    EXPECT_EQ(c.wait_exit(), 1);
    c.wait_for("Usage", 1000);
    EXPECT_NE(c.output().find("Usage: ./talvex talvex.cfg [talvex.log]\n"), std::string::npos);
}

}  // namespace
