// The console program end to end: started on a generated configuration, stopped with a signal.
#include <signal.h>
#include <unistd.h>

#include <string>

#include "child_process.h"
#include "fixture.h"

namespace {

// Runs the built console program as a child process and checks its output, exit code and files.
// Before each test the fixture writes a configuration and a one-entry gateway list to a new
// temporary directory, which is removed afterwards.
const char *TALVEX = TALVEX_BINARY_DIR "/console/talvex";

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir("talvex_console");
        ASSERT_FALSE(dir.empty());
        // Kept in a member because the configuration and the gateway entry must name the same
        // port.
        xrf = free_port();
        write_file(dir + "/talvex.cfg", config_text({}, dir, xrf, free_port(), free_port(), free_port()));
        write_file(dir + "/gwys.txt", "XRF123 127.0.0.2 " + std::to_string(xrf) + "\n");
    }
    void TearDown() override { remove_temp_dir(dir); }
    std::string dir;
    int xrf = 0;
};

TEST_F(ConsoleTest, RunsUntilSignalledThenShutsDownInOrder) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        // Both passes share the directory, so lines left by the SIGTERM run could spoil the SIGINT
        // run's comparison of log and output.
        unlink((dir + "/talvex.log").c_str());
        Child c;
        ASSERT_TRUE(c.start({TALVEX, dir + "/talvex.cfg", dir + "/talvex.log"}));
        // Signalling earlier could stop the program before the loop whose orderly end is checked
        // below.
        ASSERT_TRUE(c.wait_for("initialized...entering processing loop\n")) << c.output();
        kill(c.pid(), sig);
        EXPECT_EQ(c.wait_exit(), 0);
        // The exit may be noticed before the last output has been read. The result is not checked
        // here, since the search for the same line below reports a miss.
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
