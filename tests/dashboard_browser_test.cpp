// The dashboard in a real headless browser: the console program runs on loopback with a
// home reflector and a dashboard; the page shows the module linking and a dongle user
// arriving, and a screenshot of it is left in the build tree.
#include <unistd.h>

#include <string>

#include "child_process.h"
#include "fixture.h"
#include "frame_helpers.h"

namespace {

const char *TALVEX = TALVEX_BINARY_DIR "/console/talvex";
const char *CHROMIUM = "/usr/bin/chromium";

class DashboardBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(CHROMIUM, X_OK) != 0) GTEST_SKIP() << "no " << CHROMIUM;
        dir = make_temp_dir("talvex_dash");
        ASSERT_FALSE(dir.empty());
        xrf = free_port();
        http = free_port();
        write_file(dir + "/gwys.txt", "XRF001 127.0.0.2 " + std::to_string(xrf) + "\n");
        write_file(dir + "/talvex.cfg",
                   config_text({{"HOME_B", "XRF001A"},
                                {"DASHBOARD", "127.0.0.1:" + std::to_string(http)},
                                {"STATUS_JSON", dir + "/status.json"}},
                               dir, xrf, free_port(), free_port(), free_port()));
    }
    void TearDown() override { remove_temp_dir(dir); }

    // Runs the browser on the dashboard with one of its output options; its standard output.
    std::string browse(const std::string &option) {
        const std::string profile = make_temp_dir("talvex_chromium");
        Child c({CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--window-size=1000,600", option,
                 "http://127.0.0.1:" + std::to_string(http) + "/"});
        const int code = c.finish();
        remove_temp_dir(profile);
        EXPECT_EQ(code, 0) << c.output();
        return c.output();
    }

    std::string dir;
    int xrf = 0, http = 0;
};

TEST_F(DashboardBrowser, ShowsTheLinkedModuleAndADongleUserAppear) {
    Udp reflector("127.0.0.2", xrf);
    ASSERT_TRUE(reflector.ok());
    Child talvex({TALVEX, dir + "/talvex.cfg"});
    ASSERT_TRUE(talvex.wait_for("initialized...entering processing loop\n")) << talvex.output();
    ASSERT_TRUE(talvex.wait_for("Dashboard on http://127.0.0.1:" + std::to_string(http) + "/\n")) << talvex.output();
    // The start-up request to the home reflector, not yet answered.
    const Bytes request = reflector.recv(5000);
    ASSERT_EQ(request, xrf_request("TE1ST   ", 'B', 'A'));

    std::string dom = browse("--dump-dom");
    EXPECT_NE(dom.find("<td>B</td><td>XRF001 A"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<span class=\"waiting\">waiting</span>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("Dongle users (0)"), std::string::npos) << dom;

    reflector.send(xrf_reply("TE1ST   ", 'B', 'A', "ACK"), "127.0.0.1", xrf);
    ASSERT_TRUE(talvex.wait_for("Connected from: [XRF001  ] A\n")) << talvex.output();
    Udp dongle("127.0.0.4", xrf);
    dongle.send(xrf_keepalive("DX1ABC  "), "127.0.0.1", xrf);
    ASSERT_TRUE(talvex.wait_for("new CALL=DX1ABC")) << talvex.output();

    dom = browse("--dump-dom");
    EXPECT_NE(dom.find("<span class=\"connected\">connected</span>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("Dongle users (1)"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<td>DX1ABC</td><td>XRF</td><td>127.0.0.4</td>"), std::string::npos) << dom;

    const std::string shot = TALVEX_BINARY_DIR "/dashboard.png";
    unlink(shot.c_str());
    browse("--screenshot=" + shot);
    EXPECT_GT(read_file(shot).size(), 1000u);

    kill(talvex.pid(), SIGTERM);
    EXPECT_EQ(talvex.wait_exit(10000), 0);
}

}  // namespace
