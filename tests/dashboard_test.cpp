// The dashboard over HTTP on loopback: the JSON and the page, GET only, nothing else served.
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <vector>
#include <nlohmann/json.hpp>
#include <string>

#include "core/last_heard.h"
#include "fixture.h"
#include "reports/dashboard.h"
#include "reports/status_file.h"
#include "reports/status_json.h"

using nlohmann::json;

namespace {

// A TCP connection to the dashboard on loopback; -1 when it cannot be made.
int connect_to(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// Everything that arrives until the dashboard closes the connection, waiting at most a
// generous while for each part; nothing more after a failing read.
std::string read_until_closed(int fd) {
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
}

// One request as raw bytes, and the whole answer.
std::string http_exchange(int port, const std::string &request) {
    const int fd = connect_to(port);
    if (fd < 0) return "";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer = read_until_closed(fd);
    close(fd);
    return answer;
}

int status_of(const std::string &answer) {
    int status = 0;
    return std::sscanf(answer.c_str(), "HTTP/1.1 %d ", &status) == 1 ? status : 0;
}

int open_descriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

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
    add_dongle("127.0.0.4", 1, "DX1<b>&", dongle_kind::ref);  // escaped on the page, whatever a client calls itself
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
    free_link(L().modules[1].link);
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

// Clients that connect and then say nothing do not stop it serving, and it still stops.
TEST_F(Dashboard, StalledClientsDoNotStopItServing) {
    int stalled[4];
    for (int &fd : stalled) ASSERT_GE(fd = connect_to(http_port), 0);
    auto res = client().Get("/status.json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    dashboard_stop();
    for (int fd : stalled) close(fd);
}

// Only a request that names the dashboard's own address (or localhost) and port is
// answered: a page fetched under any other name may be a stranger's site that pointed
// its name at this address, reading the status through the user's browser.
TEST_F(Dashboard, AnswersOnlyRequestsThatNameItsAddressAndPort) {
    const std::string port = std::to_string(http_port);
    const std::string other_port = std::to_string(http_port == 65535 ? 1 : http_port + 1);
    struct Case {
        std::string host_lines;  // as sent, each with its line end
        int status;
    };
    const Case cases[] = {
        {"Host: 127.0.0.1:" + port + "\r\n", 200},
        {"host:127.0.0.1:" + port + " \r\n", 200},
        {"Host: localhost:" + port + "\r\n", 200},
        {"Host: LocalHost:" + port + "\r\n", 200},
        {"Host: 127.0.0.1:" + other_port + "\r\n", 421},
        {"Host: 127.0.0.1\r\n", 421},  // port 80 only may go unnamed
        {"Host: evil.example:" + port + "\r\n", 421},
        {"Host: 127.0.0.1.evil.example:" + port + "\r\n", 421},
        {"Host: 127.0.0.2:" + port + "\r\n", 421},
        {"Host: localhost.:" + port + "\r\n", 421},
        {"Host: [::1]:" + port + "\r\n", 421},
        {"Host: [::ffff:127.0.0.1]:" + port + "\r\n", 421},
        {"Host: 127.0.0.1:" + port + "@evil.example\r\n", 421},
        {"Host: \r\n", 421},
        {"", 400},
        {"Host: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n", 400},
        {"Host: evil.example\r\nHost: 127.0.0.1:" + port + "\r\n", 400},
        {"Host : 127.0.0.1:" + port + "\r\n", 400},
    };
    for (const Case &c : cases) {
        for (const char *path : {"/", "/status.json"}) {
            SCOPED_TRACE(c.host_lines + path);
            const std::string answer =
                http_exchange(http_port, std::string("GET ") + path + " HTTP/1.1\r\n" + c.host_lines + "\r\n");
            EXPECT_EQ(status_of(answer), c.status) << answer;
            // The status itself only with a 200.
            const char *status_shown = path == std::string("/") ? "<html" : "\"modules\":";
            EXPECT_EQ(answer.find(status_shown) != std::string::npos, c.status == 200);
        }
    }
}

// Heads that could be read two ways, or that never end, get no page.
TEST_F(Dashboard, MalformedOrEndlessRequestHeadsAreRefused) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(http_port) + "\r\n";
    std::string many_lines;
    for (int i = 0; i < 3000; ++i) many_lines += "X-Pad: yyyyyyyy\r\n";
    struct Case {
        const char *name;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"bare line ends", "GET /status.json HTTP/1.1\n" + host.substr(0, host.size() - 2) + "\n\n", 200},
        {"query ignored", "GET /status.json?x=1 HTTP/1.1\r\n" + host + "\r\n", 200},
        {"HTTP/1.0", "GET / HTTP/1.0\r\n" + host + "\r\n", 200},
        {"no version", "GET /\r\n" + host + "\r\n", 400},
        {"another version", "GET / HTTP/2.0\r\n" + host + "\r\n", 400},
        {"two spaces", "GET  / HTTP/1.1\r\n" + host + "\r\n", 400},
        {"empty request line", "\r\n" + host + "\r\n", 400},
        {"header without colon", "GET / HTTP/1.1\r\n" + host + "Junk\r\n\r\n", 400},
        {"folded header", "GET / HTTP/1.1\r\n" + host + "X-A: 1\r\n 2\r\n\r\n", 400},
        {"absolute target", "GET http://127.0.0.1/ HTTP/1.1\r\n" + host + "\r\n", 404},
        {"head too large", "GET / HTTP/1.1\r\n" + host + "X-Pad: " + std::string(20000, 'p') + "\r\n\r\n", 431},
        {"many header lines", "GET / HTTP/1.1\r\n" + host + many_lines + "\r\n", 431},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = http_exchange(http_port, c.request);
        EXPECT_EQ(status_of(answer), c.status) << answer.substr(0, 200);
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    }
}

// A connection that says nothing, or never finishes its request, is closed by the dashboard
// after a short while; the test waits for that close, not for a time.
TEST_F(Dashboard, ConnectionsThatNeverFinishARequestAreClosed) {
    const std::string started = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http_port) + "\r\n";
    const std::string sent[] = {"", "G", started};
    std::vector<int> fds;
    for (const std::string &s : sent) {
        const int fd = connect_to(http_port);
        ASSERT_GE(fd, 0);
        send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    for (int fd : fds) {
        timeval tv{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[1024];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
        }
        EXPECT_EQ(n, 0) << "closed by the dashboard";
        close(fd);
    }
}

// 200 clients that connect and say nothing neither keep a fresh request waiting nor take a
// descriptor each from the engine's process.
TEST_F(Dashboard, IdleConnectionsNeitherStarveItNorTakeItsDescriptors) {
    const int before = open_descriptors();
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
        const int fd = connect_to(http_port);
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
    }
    const std::string host = "Host: 127.0.0.1:" + std::to_string(http_port) + "\r\n";
    const std::string answer = http_exchange(http_port, "GET /status.json HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_EQ(status_of(answer), 200) << answer;
    // Every idle connection has been accepted by now (the fresh one came after them all);
    // past the 200 client ends this process holds only the dashboard's few.
    EXPECT_LE(open_descriptors() - before - 200, DASHBOARD_MAX_CONNECTIONS);
    for (int fd : idle) close(fd);
}

TEST(DashboardStart, RefusesValuesItCannotServe) {
    LogCapture log;
    const std::string invalid[] = {"localhost:8080", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536",
                                   "127.0.0.1:80x", ":8080", "", "0.0.0.0:8080"};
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
    EXPECT_TRUE(log.has("DASHBOARD: could not listen on " + busy +
                        ": Address already in use; talvex runs on without a dashboard\n"));
    close(other);
}

}  // namespace
