// The dashboard over HTTP on loopback: the JSON and the page, GET only, nothing else served.
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "core/last_heard.h"
#include "fixture.h"
#include "reports/dashboard.h"
#include "reports/status_file.h"
#include "reports/status_json.h"

using nlohmann::json;

namespace {

class Dashboard : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        if (HasFatalFailure()) return;
        http_port = free_port();
        const std::string where = "127.0.0.1:" + std::to_string(http_port);
        ASSERT_TRUE(dashboard_start(where.c_str())) << log.dump();
        EXPECT_TRUE(log.has("Dashboard on http://" + where + "/\n"));
    }
    void TearDown() override {
        dashboard_stop();
        EngineFixture::TearDown();
    }
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", http_port);
        c.set_connection_timeout(5);
        c.set_read_timeout(5);
        return c;
    }
    int http_port = 0;
};

TEST_F(Dashboard, ServesTheStatusJsonAndAPageOfIt) {
    set_link(1, "XRF001", "127.0.0.2", xrf_port, 'A', true);
    add_dongle("127.0.0.4", 1, "DX1<b>&", 'p');  // escaped on the page, whatever a client calls itself
    update_lh("N0USR   ", "TE1ST  B");
    status_json_changed();

    auto c = client();
    auto res = c.Get("/status.json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res->body, *status_json_published());
    const json j = json::parse(res->body);
    EXPECT_EQ(j["modules"][1]["link"]["remote"], "XRF001");
    EXPECT_EQ(j["dongles"][0]["callsign"], "DX1<b>&");

    res = c.Get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(res->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
    const std::string &page = res->body;
    EXPECT_NE(page.find("<meta http-equiv=\"refresh\""), std::string::npos);
    EXPECT_NE(page.find("<tr class=\"module\" id=\"module-B\"><td>B</td><td>XRF001 A <small>XRF 127.0.0.2</small>"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<span class=\"connected\">connected</span>"), std::string::npos);
    EXPECT_NE(page.find("<td>DX1&lt;b&gt;&amp;</td><td>REF</td><td>127.0.0.4</td>"), std::string::npos) << page;
    EXPECT_EQ(page.find("DX1<b>"), std::string::npos);
    EXPECT_NE(page.find("<td>N0USR</td><td>TE1ST  B</td>"), std::string::npos);

    // A later change reaches the next request.
    clear_link(E().to_remote_g2[1]);
    print_status_file();
    res = c.Get("/status.json");
    ASSERT_TRUE(res);
    EXPECT_EQ(json::parse(res->body)["modules"][1]["link"], nullptr);
}

TEST_F(Dashboard, AnswersOnlyGetAndOnlyItsOwnTwoPaths) {
    write_file(tmpdir + "/secret.txt", "secret");
    struct Case {
        const char *method;
        std::string path;
        int status;
    };
    const Case cases[] = {
        {"GET", "/", 200},
        {"HEAD", "/status.json", 200},
        {"POST", "/", 405},
        {"PUT", "/status.json", 405},
        {"DELETE", "/status.json", 405},
        {"GET", "/index.html", 404},
        {"GET", "/../../../../etc/passwd", 404},
        {"GET", "/%2e%2e/%2e%2e/etc/passwd", 404},
        {"GET", tmpdir + "/secret.txt", 404},
        {"GET", "/status.json/..", 404},
    };
    auto c = client();
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.method) + " " + k.path);
        httplib::Request req;
        req.method = k.method;
        req.path = k.path;
        if (k.method == std::string("POST") || k.method == std::string("PUT")) req.body = "x=1";
        auto res = c.send(req);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, k.status);
        EXPECT_EQ(res->body.find("secret"), std::string::npos);
        if (k.status == 405) {
            EXPECT_EQ(res->get_header_value("Allow"), "GET, HEAD");
        }
    }
}

// Clients that connect and then say nothing hold no more than a worker each, and the
// server still answers and still stops.
TEST_F(Dashboard, StalledClientsDoNotStopItServing) {
    int stalled[4];
    for (int &fd : stalled) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(http_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    }
    auto res = client().Get("/status.json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    dashboard_stop();
    for (int fd : stalled) close(fd);
}

TEST(DashboardStart, RefusesValuesItCannotServe) {
    LogCapture log;
    const std::string invalid[] = {"localhost:8080", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536",
                                   "127.0.0.1:80x", ":8080", ""};
    for (const std::string &v : invalid) {
        SCOPED_TRACE(v);
        EXPECT_FALSE(dashboard_start(v.c_str()));
        EXPECT_TRUE(log.has("DASHBOARD value [" + v + "] invalid, expected address:port\n"));
    }

    // A port some other program listens on (the kernel's choice: a free UDP port may be a busy TCP one).
    const int other = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(other, 1), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(other, reinterpret_cast<sockaddr *>(&a), &len), 0);
    const std::string busy = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    EXPECT_FALSE(dashboard_start(busy.c_str()));
    EXPECT_TRUE(log.has("Dashboard could not listen on " + busy + "\n"));
    close(other);
}

}  // namespace
