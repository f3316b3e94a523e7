// SPDX-License-Identifier: GPL-2.0-or-later
// The dashboard over HTTP on loopback: the JSON and the page, GET only, nothing else served;
// with a token, link and unlink run on the engine's thread; over IPv6 as well.
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <vector>
#include <nlohmann/json.hpp>
#include <string>

#include "core/events.h"
#include "core/gwys.h"
#include "core/last_heard.h"
#include "fixture.h"
#include "frame_helpers.h"
#include "loop.h"
#include "reports/dashboard.h"
#include "reports/dashboard_limit.h"
#include "reports/status_file.h"
#include "reports/status_json.h"

using nlohmann::json;

namespace {

// A TCP connection to the dashboard on 127.0.0.1, from the loopback address source;
// -1 when it cannot be made.
int connect_to(int port, const char *source = "127.0.0.1") {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The steps run left to right and stop at the first failure; the descriptor is then closed
    // below, so a failed attempt leaves nothing open.
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) == 0 &&
        connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
        return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// The same on [::1]; -1 when it cannot be made.
int connect_to_ipv6(int port) {
    // There is no source parameter here, since ::1 is the only loopback address IPv6 has.
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// Everything that arrives until the dashboard closes the connection, waiting at most a
// generous while for each part; nothing more after a failing read.
std::string read_until_closed(int fd) {
    // The limit holds for each recv, not for the whole answer. It only matters when something goes
    // wrong, as a close by the dashboard ends the loop at once.
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[4096];
    // recv gives 0 on an orderly close and -1 on a timeout or a reset; both end the loop, and what
    // came before is kept.
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
}

// One request as raw bytes, and the whole answer.
std::string http_exchange(int port, const std::string &request, const char *source = "127.0.0.1") {
    // Works because the dashboard closes the connection after its answer; that close is what marks
    // the end of the text. Without a connection the result is empty, which status_of turns into 0.
    const int fd = connect_to(port, source);
    if (fd < 0) return "";
    // The dashboard may answer and close before it has read an oversized request. Without
    // MSG_NOSIGNAL, writing to the closed connection would raise SIGPIPE and end the whole test
    // program.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer = read_until_closed(fd);
    close(fd);
    return answer;
}

// Gives 0 for an empty answer or one without an HTTP/1.1 status line, a value that no case
// expects.
int status_of(const std::string &answer) {
    int status = 0;
    return std::sscanf(answer.c_str(), "HTTP/1.1 %d ", &status) == 1 ? status : 0;
}

// The answer's body as JSON; discarded when it is none.
json body_of(const std::string &answer) {
    // The blank line ends the head. Without one an empty text is parsed, which is no JSON, and the
    // parser is told to return a discarded value instead of throwing.
    const size_t at = answer.find("\r\n\r\n");
    return json::parse(at == std::string::npos ? std::string() : answer.substr(at + 4), nullptr, false);
}

// The value of a header in the answer's head; "" when it has none.
std::string header_of(const std::string &answer, const std::string &name) {
    // Two characters of the blank line are kept so that the last header also ends in a line end.
    // If there is no blank line, npos + 2 wraps to 1 and the head is a single character, in which
    // no header is found.
    const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    // The line end in front makes the name match only at the start of a header line, never inside
    // a value. The comparison is exact about upper and lower case.
    const size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    // The 4 counts the line end before the name and the colon and blank after it: for "\r\nAllow:
    // POST\r\n" found at 0, the value starts at 5 + 4 = 9.
    const size_t from = at + name.size() + 4;
    return head.substr(from, head.find("\r\n", from) - from);
}

// The count also takes in "." and ".." and the descriptor opendir itself uses. These are the same
// at each call, so only the difference between two counts means anything.
int open_descriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// An engine with a dashboard that has no token, so it can only be read. The tests here never run
// the engine's loop while they wait for an answer, so serving pages must not depend on it.
class Dashboard : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        // A failed ASSERT in the base SetUp only leaves that function; without this check the
        // dashboard would start on a half-made engine.
        if (HasFatalFailure()) return;
        http_port = free_port();
        const std::string where = "127.0.0.1:" + std::to_string(http_port);
        ASSERT_TRUE(dashboard_start(where.c_str())) << log.dump();
        EXPECT_TRUE(log.has("Dashboard on http://" + where + "/\n"));
    }
    void TearDown() override {
        // The dashboard is stopped before the engine it reports on is taken down.
        dashboard_stop();
        EngineFixture::TearDown();
    }
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", http_port);
        // Bounded waits turn a dashboard that hangs into a failed request instead of a stuck test.
        c.set_connection_timeout(5);
        c.set_read_timeout(5);
        return c;
    }
    int http_port = 0;
};

// Puts a link, a dongle and a heard station into the engine by hand and checks that both views
// show them: the JSON with values as they are, the page with the same values escaped.
TEST_F(Dashboard, ServesTheStatusJsonAndAPageOfIt) {
    set_link(1, "XRF001", "127.0.0.2", xrf_port, 'A', true);
    add_dongle("127.0.0.4", 1, "DX1<b>&", dongle_kind::ref);  // escaped on the page, whatever a client calls itself
    update_lh("N0USR   ", "TE1ST  B");
    // The dashboard serves the published status, as the comparison with status_json_published()
    // shows, so the records set directly above are announced before the first request.
    status_json_changed();

    auto c = client();
    auto res = c.Get("/status.json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res->body, *status_json_published());
    const json j = json::parse(res->body);
    // Modules are listed in order from A, so index 1 is module B, the one set_link(1, ...) filled.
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
    // The escaped form being present is not enough: the raw callsign must not appear elsewhere on
    // the page either.
    EXPECT_EQ(page.find("DX1<b>"), std::string::npos);
    EXPECT_NE(page.find("<td>N0USR</td><td>TE1ST  B</td>"), std::string::npos);

    // A later change reaches the next request.
    free_link(L().modules[1].link);
    // Run after the link was freed; the next request has to show the module without it, which
    // rules out a page made once and kept.
    print_status_file();
    res = c.Get("/status.json");
    ASSERT_TRUE(res);
    EXPECT_EQ(json::parse(res->body)["modules"][1]["link"], nullptr);
}

TEST_F(Dashboard, AnswersOnlyGetAndOnlyItsOwnTwoPaths) {
    // A real file with known content, so that a path leading out of the dashboard would be noticed
    // by its text and not by the status alone.
    write_file(tmpdir + "/secret.txt", "secret");
    struct Case {
        const char *method;
        std::string path;
        int status;
    };
    // The rows cover the methods on known paths, unknown paths, and ways up the directory tree,
    // plain and with the dots escaped as %2e. An unknown method on a known path is 405, an unknown
    // path 404.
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
        // Without a token there is nothing to command, and no script for it.
        {"POST", "/api/link", 405},
        {"POST", "/api/unlink", 405},
        {"POST", "/api/record", 405},
        {"GET", "/control.js", 404},
    };
    auto c = client();
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.method) + " " + k.path);
        httplib::Request req;
        req.method = k.method;
        req.path = k.path;
        // The text is compared as std::string, since comparing two char pointers would compare
        // addresses.
        if (k.method == std::string("POST") || k.method == std::string("PUT")) req.body = "x=1";
        auto res = c.send(req);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, k.status);
        EXPECT_EQ(res->body.find("secret"), std::string::npos);
        if (k.status == 405) {
            // HTTP asks a 405 answer to list what the path does accept.
            EXPECT_EQ(res->get_header_value("Allow"), "GET, HEAD");
        }
    }
}

// Clients that connect and then say nothing do not stop it serving, and it still stops.
TEST_F(Dashboard, StalledClientsDoNotStopItServing) {
    int stalled[4];
    // The assignment inside the check stores each descriptor in the array, for use after the loop.
    for (int &fd : stalled) ASSERT_GE(fd = connect_to(http_port), 0);
    auto res = client().Get("/status.json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // Stopping has to return although four clients are still connected. TearDown calls it again,
    // so a second stop must do no harm.
    dashboard_stop();
    for (int fd : stalled) close(fd);
}

// Only a request that names the dashboard's own address (or localhost) and port is
// answered: a page fetched under any other name may be a stranger's site that pointed
// its name at this address, reading the status through the user's browser.
TEST_F(Dashboard, AnswersOnlyRequestsThatNameItsAddressAndPort) {
    const std::string port = std::to_string(http_port);
    // A neighbouring port that is still a valid number: 65535 has no successor, so 1 is taken
    // there.
    const std::string other_port = std::to_string(http_port == 65535 ? 1 : http_port + 1);
    struct Case {
        std::string host_lines;  // as sent, each with its line end
        int status;
    };
    // The rows fall into three groups: spellings of the right name and port, which differ in case
    // and blanks, get the page; a well-formed name that is not the dashboard's gets 421; a
    // missing, repeated or malformed Host line gets 400, even when one of two Host lines is right.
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
            // The request is written by hand because an HTTP library would add a Host line of its
            // own, and several rows need it missing, doubled or misspelt.
            const std::string answer =
                http_exchange(http_port, std::string("GET ") + path + " HTTP/1.1\r\n" + c.host_lines + "\r\n");
            EXPECT_EQ(status_of(answer), c.status) << answer;
            // The status itself only with a 200.
            const char *status_shown = path == std::string("/") ? "<html" : "\"modules\":";
            // Compares two truth values, so it fails both when a refusal shows the status and when
            // a 200 does not.
            EXPECT_EQ(answer.find(status_shown) != std::string::npos, c.status == 200);
        }
    }
}

// Heads that could be read two ways, or that never end, get no page.
TEST_F(Dashboard, MalformedOrEndlessRequestHeadsAreRefused) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(http_port) + "\r\n";
    std::string many_lines;
    // Each line is 17 bytes long, so 3000 of them make 51000. No single line is long: this reaches
    // the limit by number, where the 20000-character header below reaches it by length.
    for (int i = 0; i < 3000; ++i) many_lines += "X-Pad: yyyyyyyy\r\n";
    struct Case {
        const char *name;
        std::string request;
        int status;
    };
    // The first three rows are unusual but have one meaning and are answered; most of the others
    // are refused as 400. The full address as a target gives 404, since it is not one of the known
    // paths, and the two oversized heads give 431.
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
        // Refusals close the connection as well, which http_exchange relies on to find the end of
        // the answer.
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    }
}

// A connection that says nothing, or never finishes its request, is closed by the dashboard
// after a short while; the test waits for that close, not for a time.
TEST_F(Dashboard, ConnectionsThatNeverFinishARequestAreClosed) {
    // Complete header lines without the blank line that would end the head, so the dashboard must
    // go on waiting for more.
    const std::string started = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http_port) + "\r\n";
    // Three stages of an unfinished request: nothing at all, a single byte, and everything but the
    // final blank line.
    const std::string sent[] = {"", "G", started};
    std::vector<int> fds;
    for (const std::string &s : sent) {
        const int fd = connect_to(http_port);
        ASSERT_GE(fd, 0);
        send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        // All three are opened before any is waited for, so their time limits run side by side and
        // not one after another.
        fds.push_back(fd);
    }
    for (int fd : fds) {
        // A guard for the failing case only: if the dashboard never closes, recv gives -1 after 30
        // seconds, and the check for 0 below fails.
        timeval tv{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[1024];
        ssize_t n;
        // Anything sent before the close is read and ignored; only how the stream ends counts.
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
        }
        EXPECT_EQ(n, 0) << "closed by the dashboard";
        close(fd);
    }
}

// 200 clients that connect and say nothing neither keep a fresh request waiting nor take a
// descriptor each from the engine's process.
TEST_F(Dashboard, IdleConnectionsNeitherStarveItNorTakeItsDescriptors) {
    // Client and dashboard live in one process, so the count sees both ends. Taking off this
    // starting value and the 200 client ends leaves the dashboard's share: starting from 12, for
    // example, up to 212 + DASHBOARD_MAX_CONNECTIONS may be open at the end.
    const int before = open_descriptors();
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
        const int fd = connect_to(http_port);
        // Each connection must succeed from the client's side, even those the dashboard will not
        // keep.
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
    }
    const std::string host = "Host: 127.0.0.1:" + std::to_string(http_port) + "\r\n";
    // Comes after 200 silent clients and is still answered, so a full house must make room for it.
    const std::string answer = http_exchange(http_port, "GET /status.json HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_EQ(status_of(answer), 200) << answer;
    // Every idle connection has been accepted by now (the fresh one came after them all);
    // past the 200 client ends this process holds only the dashboard's few.
    EXPECT_LE(open_descriptors() - before - 200, DASHBOARD_MAX_CONNECTIONS);
    for (int fd : idle) close(fd);
}

// Two kinds of failure with different messages: a value that is not a usable address and port, and
// a good value whose port is taken. Either way dashboard_start returns false and says why in the
// log.
TEST(DashboardStart, RefusesValuesItCannotServe) {
    LogCapture log;
    // The first group has a name instead of an address, a missing or out-of-range port, trailing
    // characters, a missing address, and the address that stands for all interfaces.
    const std::string invalid[] = {"localhost:8080", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536",
                                   "127.0.0.1:80x", ":8080", "", "0.0.0.0:8080",
                                   // IPv6: in brackets, one address of this machine
                                   "[::]:8080", "::1:8080", "[::1]8080", "[::1:8080", "[::1]:", "[fe80::1%lo]:8080",
                                   "[::ffff:127.0.0.1]:8080", "[127.0.0.1]:8080", "[]:8080"};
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
    // The port in a is still 0, so the kernel chooses a free one, and getsockname below reads back
    // which.
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(other, 1), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(other, reinterpret_cast<sockaddr *>(&a), &len), 0);
    const std::string busy = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // The value itself is valid here; only listening fails, and the message says that the engine
    // goes on without a dashboard.
    EXPECT_FALSE(dashboard_start(busy.c_str()));
    EXPECT_TRUE(log.has("DASHBOARD: could not listen on " + busy +
                        ": Address already in use; talvex runs on without a dashboard\n"));
    // Kept open until now, as the port has to stay busy while dashboard_start tries it.
    close(other);
}

// ---- Link and unlink from the dashboard, behind a token ----

const std::string TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef";

// An engine with a token-protected dashboard and a fake XRF001 to link to. Commands are carried
// out by the engine's loop, so a test whose command should succeed has to run the loop while it
// waits, through exchange_with_loop.
class DashboardControl : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        if (HasFatalFailure()) return;
        // The target of a link command is looked up in this list; a system missing from it is
        // answered as unknown.
        write_file(tmpdir + "/gwys.txt", "XRF001 127.0.0.2 " + std::to_string(xrf_port) + "\n");
        ASSERT_TRUE(load_gwys((tmpdir + "/gwys.txt").c_str()));
        http_port = free_port();
        where = "127.0.0.1:" + std::to_string(http_port);
        ASSERT_TRUE(dashboard_start(where.c_str(), TOKEN)) << log.dump();
        EXPECT_TRUE(log.has("Dashboard takes link and unlink commands with its token\n"));
        // The fake system listens on the engine's XRF port number at its own address.
        xrf001 = std::make_unique<Udp>("127.0.0.2", xrf_port);
        ASSERT_TRUE(xrf001->ok());
        status_json_changed();
    }
    void TearDown() override {
        dashboard_stop();
        EngineFixture::TearDown();
    }

    // A POST as a client sends it; extra: header lines, each with its line end.
    std::string post(const std::string &path, const std::string &body, const std::string &extra,
                     const std::string &type = "application/json") const {
        // The length is taken from the body, so it fits unless a case writes its own request. The
        // extra lines go in just before the blank line, which lets a case leave out, spoil or
        // repeat the token.
        return "POST " + path + " HTTP/1.1\r\nHost: " + where + "\r\nContent-Type: " + type +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
    }
    std::string with_token(const std::string &path, const std::string &body,
                           const std::string &type = "application/json") const {
        return post(path, body, "Authorization: Bearer " + TOKEN + "\r\n", type);
    }

    // The request goes from another thread while the engine's loop runs here, as it would
    // in the program: the command waits for the loop to take it.
    std::string exchange_with_loop(const std::string &request, const char *source = "127.0.0.1") {
        // The lambda uses request and source by reference; that holds because get() below waits
        // for the thread before this method returns. Calling http_exchange directly would block
        // this thread, the loop would not run, and the command would end in a 503, as a later test
        // shows.
        auto answer = std::async(std::launch::async, [&] { return http_exchange(http_port, request, source); });
        while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) loop_pass(20000);
        return answer.get();
    }

    // A pointer because the port is only known once SetUp has run.
    std::unique_ptr<Udp> xrf001;  // the fake XRF001
    int http_port = 0;
    std::string where;
};

// Takes module B through a whole life over the dashboard: asked to link, waiting, connected,
// refused a second link, unlinked, and unlinked again when there is nothing left to do.
TEST_F(DashboardControl, LinkAndUnlinkRunAsTalvexctlsDoAndTheStatusFollows) {
    // Turned on before the first command, because the event it produces is taken further down.
    events_enable(true);
    // The target is given in lower case; the reply and the log show it in upper case, with system
    // and module apart.
    std::string answer = exchange_with_loop(with_token("/api/link", R"({"module":"B","target":"xrf001a"})"));
    ASSERT_EQ(status_of(answer), 200) << answer;
    EXPECT_EQ(header_of(answer, "Content-Type"), "application/json");
    EXPECT_EQ(body_of(answer), json({{"ok", true}, {"outcome", "requested"}, {"text", "module B is linking to XRF001 A"}}));
    // The JSON only says that a request was made. This shows the packet really left, from module B
    // to module A.
    EXPECT_EQ(xrf001->recv(3000), xrf_request(OWNER, 'B', 'A'));
    EXPECT_TRUE(log.has("Dashboard request from 127.0.0.1: link B XRF001A\n")) << log.dump();
    EXPECT_TRUE(log.has("sending link request from mod B to link with: [XRF001  ] mod A [127.0.0.2]\n"));
    // What MQTT publishes says who asked.
    site_event ev;
    ASSERT_TRUE(take_event(ev));
    EXPECT_EQ(ev.link, link_action::linking);
    EXPECT_STREQ(ev.reason, "dashboard");

    // The status the page shows: the module linking, then linked once the system confirms.
    pump();
    // Sent without running the loop: reading the status needs no help from the engine's thread.
    answer = http_exchange(http_port, "GET /status.json HTTP/1.1\r\nHost: " + where + "\r\n\r\n");
    json module_b = body_of(answer)["modules"][1]["link"];
    EXPECT_EQ(module_b["remote"], "XRF001");
    EXPECT_EQ(module_b["state"], "waiting");
    deliver(*xrf001, xrf_reply(OWNER, 'B', 'A', "ACK"), xrf_port);
    pump();
    answer = http_exchange(http_port, "GET /status.json HTTP/1.1\r\nHost: " + where + "\r\n\r\n");
    EXPECT_EQ(body_of(answer)["modules"][1]["link"]["state"], "connected");
    // Clears what the linking left in the socket, so that the search for the unlink below does not
    // meet an old link request first.
    xrf001->drain(50);

    // The same outcomes and texts as talvexctl: refused ones are answers too, not errors.
    struct Case {
        const char *name;
        std::string request;
        json reply;
    };
    // The order matters, since each row starts from the state the one before left. B is still
    // linked for the first two; the form unlink frees it, so the second unlink finds nothing and
    // is still ok. Refused commands also get status 200, with ok set to false.
    const Case cases[] = {
        {"busy module", with_token("/api/link", R"({"module":"B","target":"XRF001B"})"),
         {{"ok", false}, {"outcome", "already_linked"}, {"text", "module B is busy: linked to XRF001 A"}}},
        {"same target elsewhere", with_token("/api/link", R"({"module":"C","target":"XRF001A"})"),
         {{"ok", false}, {"outcome", "conflict"}, {"text", "module B is already linked to XRF001 A"}}},
        {"unknown system", with_token("/api/link", "module=A&target=XRF999A", "application/x-www-form-urlencoded"),
         {{"ok", false}, {"outcome", "unknown_system"}, {"text", "unknown system XRF999: not in the gateway list"}}},
        {"unlink, form fields", with_token("/api/unlink", "module=b", "application/x-www-form-urlencoded"),
         {{"ok", true}, {"outcome", "unlinked"}, {"text", "module B unlinked from XRF001 A"}}},
        {"unlink again", with_token("/api/unlink", R"({"module":"B"})"),
         {{"ok", true}, {"outcome", "not_linked"}, {"text", "module B was not linked"}}},
        {"record", with_token("/api/record", R"({"module":"c","name":"voice/linked_to"})"),
         {{"ok", true},
          {"outcome", "recording"},
          {"text", "recording voice/linked_to on module C: the next transmission there by an administrator, within 60 s"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        answer = exchange_with_loop(c.request);
        EXPECT_EQ(status_of(answer), 200) << answer;
        EXPECT_EQ(body_of(answer), c.reply) << answer;
    }
    // Picks out an 11-byte packet, the length of a link request, passing over the 9-byte
    // keepalives. A blank in place of the target module makes it an unlink.
    EXPECT_EQ(next_of(*xrf001, 11, 3000), xrf_request(OWNER, 'B', ' ')) << "the unlink";
    EXPECT_FALSE(link_in_use(L().modules[1].link));
    EXPECT_TRUE(log.has("Dashboard request from 127.0.0.1: unlink B\n"));
}

// Every request that cannot be taken gets the status that says why, and none reaches the
// engine. Each comes from its own address, so the wrong tokens do not shut one another out.
TEST_F(DashboardControl, RequestsItCannotTakeGetTheStatusThatSaysWhy) {
    const std::string head = "Host: " + where + "\r\n";
    const std::string bearer = "Authorization: Bearer " + TOKEN + "\r\n";
    // As long as the right token and different in its last character only, so a comparison that
    // stops early or checks just a part would let it through.
    std::string off_by_one = TOKEN;
    off_by_one.back() = 'e';
    struct Case {
        const char *name;
        std::string request;
        int status;
        const char *text;  // the answer's text, where there is one to check
    };
    // Some rows also fix the order of the checks: an oversized body without a token gets 413 and
    // not 401, and a preflight without a token gets 405. The size row sends 1025 bytes, one more
    // than allowed. A right token does not help where it comes twice, in the address, or under
    // another scheme.
    const Case cases[] = {
        {"no token", post("/api/link", R"({"module":"B","target":"XRF001A"})", ""), 401, "a missing or wrong token"},
        {"wrong token", post("/api/link", R"({"module":"B"})", "Authorization: Bearer " + off_by_one + "\r\n"), 401,
         nullptr},
        {"part of the token", post("/api/unlink", R"({"module":"B"})", "Authorization: Bearer " + TOKEN.substr(0, 40) + "\r\n"),
         401, nullptr},
        {"the token and more", post("/api/unlink", R"({"module":"B"})", "Authorization: Bearer " + TOKEN + "0\r\n"),
         401, nullptr},
        {"another scheme", post("/api/unlink", R"({"module":"B"})", "Authorization: Basic " + TOKEN + "\r\n"), 401,
         nullptr},
        {"token in the address", post("/api/unlink?access_token=" + TOKEN, R"({"module":"B"})", ""), 401, nullptr},
        {"token twice", post("/api/unlink", R"({"module":"B"})", bearer + bearer), 401, nullptr},
        {"body too large", with_token("/api/link", std::string(1025, ' ')), 413, "the body is larger than 1024 bytes"},
        {"body too large, no token", post("/api/link", std::string(5000, ' '), ""), 413, nullptr},
        {"GET", "GET /api/link HTTP/1.1\r\n" + head + bearer + "\r\n", 405, "link, unlink and record take POST"},
        {"PUT", "PUT /api/unlink HTTP/1.1\r\n" + head + bearer + "Content-Length: 0\r\n\r\n", 405, nullptr},
        {"preflight", "OPTIONS /api/link HTTP/1.1\r\n" + head + "Origin: http://evil.example\r\n\r\n", 405, nullptr},
        {"POST elsewhere", "POST / HTTP/1.1\r\n" + head + bearer + "Content-Length: 0\r\n\r\n", 405, nullptr},
        {"another site's name", "POST /api/link HTTP/1.1\r\nHost: evil.example\r\n" + bearer + "\r\n", 421, nullptr},
        {"module D", with_token("/api/link", R"({"module":"D","target":"XRF001A"})"), 400,
         "invalid module D: A, B or C"},
        {"no module", with_token("/api/unlink", "{}"), 400, "a module is needed: A, B or C"},
        {"module not a string", with_token("/api/unlink", R"({"module":1})"), 400, "module, target and name are strings"},
        {"target module Z", with_token("/api/link", R"({"module":"B","target":"XRF001Z"})"), 400,
         "invalid target: a callsign and a module letter, as XRF001A"},
        {"target too long", with_token("/api/link", R"({"module":"B","target":"XRF0001A"})"), 400, nullptr},
        {"target with a slash", with_token("/api/link", "module=B&target=XR%2F01A", "application/x-www-form-urlencoded"),
         400, nullptr},
        {"no target", with_token("/api/link", R"({"module":"B"})"), 400, nullptr},
        {"unlink with a target", with_token("/api/unlink", R"({"module":"B","target":"XRF001A"})"), 400,
         "unlink takes only a module"},
        {"record a path", with_token("/api/record", R"({"module":"B","name":"../../etc/x"})"), 400,
         "invalid name ../../etc/x: only letters, digits and _, optionally after voice/"},
        {"record without a name", with_token("/api/record", "module=B", "application/x-www-form-urlencoded"), 400,
         "a name is needed: 1 to 32 letters, digits or _, optionally after voice/"},
        {"record with a target", with_token("/api/record", R"({"module":"B","target":"XRF001A","name":"A"})"), 400,
         "record takes a module and a name"},
        {"a name to link", with_token("/api/link", R"({"module":"B","target":"XRF001A","name":"A"})"), 400,
         "only record takes a name"},
        {"a field twice", with_token("/api/unlink", "module=B&module=C", "application/x-www-form-urlencoded"), 400,
         "a field is given twice"},
        {"another field", with_token("/api/unlink", R"({"module":"B","force":"yes"})"), 400, nullptr},
        {"not JSON", with_token("/api/unlink", "module=B"), 400, "the body is not a JSON object"},
        {"broken escape", with_token("/api/unlink", "module=%4", "application/x-www-form-urlencoded"), 400, nullptr},
        {"another type", with_token("/api/unlink", "B", "text/plain"), 400, nullptr},
        {"no length", "POST /api/unlink HTTP/1.1\r\n" + head + bearer + "Content-Type: application/json\r\n\r\n", 400,
         "a body with its Content-Length is needed"},
        {"chunked", "POST /api/unlink HTTP/1.1\r\n" + head + bearer +
                        "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\nContent-Length: 14\r\n\r\n"
                        "{\"module\":\"B\"}",
         400, nullptr},
        {"length twice", "POST /api/unlink HTTP/1.1\r\n" + head + bearer +
                             "Content-Type: application/json\r\nContent-Length: 14\r\nContent-Length: 14\r\n\r\n"
                             "{\"module\":\"B\"}",
         400, nullptr},
    };
    // Seven rows end in 401. From a single address the fifth would shut it out, and the rows after
    // it would get 429 instead of their own status.
    int source = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string from = "127.0.0." + std::to_string(source++);
        // The loop runs here although no command should reach it: one accepted by mistake would
        // then really be carried out and show in the checks after the table.
        const std::string answer = exchange_with_loop(c.request, from.c_str());
        EXPECT_EQ(status_of(answer), c.status) << answer;
        if (c.text) {
            EXPECT_EQ(body_of(answer)["text"], c.text) << answer;
        }
        if (c.status == 401) {
            EXPECT_EQ(header_of(answer, "WWW-Authenticate"), "Bearer");
        }
        if (c.status == 405) {
            // rfind with position 0 tests whether the request starts with this text. The page
            // itself allows reading, while the command paths allow POST.
            EXPECT_EQ(header_of(answer, "Allow"), c.request.rfind("POST / ", 0) == 0 ? "GET, HEAD" : "POST");
        }
        // A page of another site may neither read an answer nor send a command with cookies.
        EXPECT_EQ(answer.find("Access-Control-Allow"), std::string::npos);
        EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos);
    }
    // Gives the engine a chance to act on anything left over before the checks that it sent
    // nothing, linked nothing and logged no request.
    pump();
    EXPECT_TRUE(xrf001->drain(50).empty());
    EXPECT_FALSE(link_in_use(L().modules[1].link));
    EXPECT_EQ(log.count("Dashboard request from"), 0) << log.dump();
    // Right tokens were sent as well as wrong ones, so the log must not repeat either kind in
    // full.
    for (const std::string &line : log.lines()) EXPECT_EQ(line.find(TOKEN), std::string::npos) << line;
}

// Five missing or wrong tokens within a minute shut that address out, whatever it asks,
// until the minute is over; another address is served meanwhile.
TEST_F(DashboardControl, FiveWrongTokensShutTheAddressOut) {
    const std::string wrong = post("/api/unlink", R"({"module":"B"})", "Authorization: Bearer nope\r\n");
    // No loop is needed: a wrong token is turned away before the engine is asked.
    for (int i = 0; i < TOKEN_FAILURES_ALLOWED; ++i)
        EXPECT_EQ(status_of(http_exchange(http_port, wrong, "127.0.0.7")), 401) << i;
    const std::string right = with_token("/api/unlink", R"({"module":"B"})");
    // Once the address is shut out, even the right token and a plain page request are refused.
    const std::string refused[] = {right, "GET / HTTP/1.1\r\nHost: " + where + "\r\n\r\n"};
    for (const std::string &request : refused) {
        const std::string answer = http_exchange(http_port, request, "127.0.0.7");
        EXPECT_EQ(status_of(answer), 429) << answer;
        // A missing header gives an empty text, which atoi turns into 0, so the next check fails
        // in that case too.
        const int retry = std::atoi(header_of(answer, "Retry-After").c_str());
        EXPECT_GT(retry, 0);
        EXPECT_LE(retry, 60);
    }
    // Logged once although two further requests were refused, so a persistent client cannot fill
    // the log.
    EXPECT_EQ(log.count("Dashboard: 127.0.0.7 sent 5 requests without the right token within a minute; its requests "
                        "are refused for the rest of that minute\n"),
              1)
        << log.dump();
    // The same request from another address goes through to the engine, so this one needs the
    // loop. Module B was never linked, hence the outcome.
    const std::string answer = exchange_with_loop(right, "127.0.0.8");
    EXPECT_EQ(status_of(answer), 200) << answer;
    EXPECT_EQ(body_of(answer)["outcome"], "not_linked");
}

// A command waits for the engine in its connection's slot: other requests are answered
// meanwhile, and one the engine does not take in time is answered so and never run.
TEST_F(DashboardControl, ACommandWaitingForTheEngineHoldsNothingUp) {
    // Deliberately without the loop: nobody takes the command, and it stays waiting until its time
    // is up.
    auto waiting = std::async(std::launch::async, [&] {
        return http_exchange(http_port, with_token("/api/link", R"({"module":"B","target":"XRF001A"})"));
    });
    // The log line shows that the command has been accepted and is waiting, so the status request
    // after it really falls into that wait.
    ASSERT_TRUE(wait_for(log, "Dashboard request from 127.0.0.1: link B XRF001A\n"));
    const std::string status = http_exchange(http_port, "GET /status.json HTTP/1.1\r\nHost: " + where + "\r\n\r\n");
    EXPECT_EQ(status_of(status), 200);
    const std::string answer = waiting.get();  // the loop never ran meanwhile
    EXPECT_EQ(status_of(answer), 503) << answer;
    EXPECT_EQ(body_of(answer)["text"], "the engine did not take the command in time; nothing was done");
    // Only now does the loop run. A command still queued would be carried out here, against the
    // answer that nothing was done; the checks below would see its packet or its link.
    pump();
    EXPECT_TRUE(xrf001->drain(50).empty());
    EXPECT_FALSE(link_in_use(L().modules[1].link));
}

TEST_F(DashboardControl, ThePageHasTheControlAreaAndItsScriptFromHere) {
    const std::string page = http_exchange(http_port, "GET / HTTP/1.1\r\nHost: " + where + "\r\n\r\n");
    ASSERT_EQ(status_of(page), 200);
    // The form is hidden in the page as served; the script is what reveals it, so a browser
    // without scripts shows no form that could not work.
    EXPECT_NE(page.find("<form id=\"token-form\" hidden>"), std::string::npos) << page;
    EXPECT_NE(page.find("<button type=\"button\" data-action=\"link\" data-module=\"B\">Link</button>"),
              std::string::npos);
    EXPECT_NE(page.find("<script src=\"/control.js\"></script>"), std::string::npos);
    // Its own script only; fetches to itself; never inside another site's frame.
    const std::string policy = header_of(page, "Content-Security-Policy");
    // The parts are looked for one by one, so their order in the header does not matter.
    for (const char *part : {"default-src 'none'", "script-src 'self'", "connect-src 'self'", "frame-ancestors 'none'"})
        EXPECT_NE(policy.find(part), std::string::npos) << policy;
    EXPECT_EQ(policy.find("unsafe-inline'; script"), std::string::npos);

    const std::string script = http_exchange(http_port, "GET /control.js HTTP/1.1\r\nHost: " + where + "\r\n\r\n");
    EXPECT_EQ(status_of(script), 200);
    EXPECT_EQ(header_of(script, "Content-Type"), "text/javascript; charset=utf-8");
    // The script keeps the token for the tab only, so it must not touch cookies or the storage
    // that outlasts a tab.
    EXPECT_EQ(script.find("document.cookie"), std::string::npos);
    EXPECT_EQ(script.find("localStorage"), std::string::npos);
}

// Who sends wrong tokens, minute by minute, on the dashboard's own clock.
TEST(TokenFailures, FiveWithinAMinuteShutAnAddressOutForTheRestOfIt) {
    // Two addresses that differ in their first byte, to show that failures are counted per
    // address.
    client_address a, b;
    a.bytes[0] = 10;
    b.bytes[0] = 11;
    token_failures t;
    const int64_t start = 1000000;
    // Four failures, at 0, 1, 2 and 3 seconds. The return value is true only for the failure that
    // shuts the address out, so all of these give false.
    for (int i = 0; i < TOKEN_FAILURES_ALLOWED - 1; ++i) EXPECT_FALSE(count_token_failure(t, a, start + i * 1000));
    EXPECT_EQ(shut_out_ms(t, a, start + 4000), 0);
    // The fifth failure, 4 seconds in. The minute runs from the first failure, not from this one,
    // so 60000 - 4000 = 56000 ms remain, as the first row below expects.
    EXPECT_TRUE(count_token_failure(t, a, start + 4000));
    struct Case {
        int64_t at;
        const client_address &who;
        int64_t shut_out;
    };
    // The last two times of a lie either side of the end: 1 ms is left at 59999 and none at 60000.
    // The row for b, inside the same minute, shows that it is not affected.
    const Case cases[] = {
        {start + 4000, a, 56000}, {start + 59999, a, 1}, {start + 59999, b, 0}, {start + 60000, a, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(shut_out_ms(t, c.who, c.at), c.shut_out) << c.at;
    // A new minute counts from nothing.
    for (int i = 0; i < TOKEN_FAILURES_ALLOWED - 1; ++i) EXPECT_FALSE(count_token_failure(t, a, start + 60000 + i));
    // Four new failures after the minute has passed do not shut the address out, so the earlier
    // five no longer count.
    EXPECT_EQ(shut_out_ms(t, a, start + 60010), 0);
    // Four failures a minute, minute after minute, never shut it out.
    for (int minute = 2; minute < 10; ++minute)
        for (int i = 0; i < TOKEN_FAILURES_ALLOWED - 1; ++i) {
            // Eight minutes with four failures each: 32 in all, far above the limit, yet never
            // five within one window.
            const int64_t at = start + minute * TOKEN_FAILURE_WINDOW_MS + i;
            EXPECT_FALSE(count_token_failure(t, b, at));
            EXPECT_EQ(shut_out_ms(t, b, at), 0);
        }
}

// Strangers on many addresses find a table of fixed size: their single failures take one
// another's places, not those of an address shut out.
TEST(TokenFailures, ManyAddressesDoNotFreeOneShutOut) {
    token_failures t;
    client_address bad;
    bad.v6 = true;
    bad.bytes[0] = 0xfd;
    const int64_t start = 5000000;
    // Shuts the address out first, so that the flood below has an entry worth pushing out.
    for (int i = 0; i < TOKEN_FAILURES_ALLOWED; ++i) count_token_failure(t, bad, start);
    for (uint32_t n = 0; n < 10000; ++n) {
        client_address other;
        other.v6 = true;
        other.bytes[0] = 0xfd;
        // The counter fills the last four bytes and makes 10000 different addresses. Byte 11 is
        // set as well, so that even n = 0 differs from the address shut out.
        std::memcpy(other.bytes + 12, &n, sizeof n);
        other.bytes[11] = 1;
        // The times run from 1 to 10 ms after the start, so all the failures fall within the
        // minute of the first address and none of its time has run out.
        count_token_failure(t, other, start + 1 + n / 1000);
    }
    // Checked 30 seconds in, half-way through the minute: had the flood taken its entry, this
    // would be 0.
    EXPECT_GT(shut_out_ms(t, bad, start + 30000), 0);
    EXPECT_EQ(sizeof t.entries / sizeof t.entries[0], static_cast<size_t>(TOKEN_FAILURE_ADDRESSES));
}

// ---- The keys: DASHBOARD over IPv6, the token file ----

class DashboardKeys : public ::testing::Test {
protected:
    void SetUp() override {
        engine_fresh();
        dir = make_temp_dir("talvex_token");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { remove_temp_dir(dir); }
    bool read(const std::map<std::string, std::string> &keys) {
        const std::string cfg_path = dir + "/talvex.cfg";
        // Writes a complete configuration with the given keys changed, so that a refusal comes
        // from those keys and not from something missing.
        write_file(cfg_path, config_text(keys, dir, 30001, 20001, 18997, 40000));
        return read_config(cfg_path.c_str());
    }
    bool read_with_token_file(const std::string &path) {
        return read({{"DASHBOARD", "127.0.0.1:8080"}, {"DASHBOARD_TOKEN_FILE", path}});
    }
    std::string token_file(const std::string &text, mode_t mode) {
        const std::string path = dir + "/token";
        write_file(path, text);
        // The mode is set after writing, so that it is the one asked for whatever the umask is;
        // the tests depend on its exact bits.
        chmod(path.c_str(), mode);
        return path;
    }
    LogCapture log;
    std::string dir;
};

// An IPv6 address is kept as browsers write it in their Host; one that cannot be listened
// on, or could be read two ways, refuses the file.
TEST_F(DashboardKeys, AnIpv6AddressIsTakenInBracketsInItsShortestForm) {
    // Each pair is the value as written and as kept: zeros are shortened, letters become lower
    // case, and a leading zero in the port and a trailing blank are dropped. A single form is
    // needed to match the address browsers send.
    const std::pair<const char *, const char *> taken[] = {
        {"[::1]:8080", "[::1]:8080"},
        {"[0:0:0:0:0:0:0:1]:08080", "[::1]:8080"},
        {"[FD00:0:0:0::0001]:80 ", "[fd00::1]:80"},
    };
    for (const auto &[value, kept] : taken) {
        SCOPED_TRACE(value);
        // Starts from a new engine state, so a value left from the previous pair cannot pass for
        // this one.
        engine_fresh();
        ASSERT_TRUE(read({{"DASHBOARD", value}})) << log.dump();
        EXPECT_EQ(cfg().DASHBOARD.text(), kept);
        EXPECT_TRUE(log.has(std::string("DASHBOARD=[") + kept + "]\n"));
    }
    const std::pair<const char *, const char *> refused[] = {
        {"[::]:8080", "name the address to listen on, not [::]"},
        {"::1:8080", "an IPv6 address goes in brackets, such as [::1]:8080"},
        {"[::1]8080", "expected [address]:port, such as [::1]:8080"},
        {"[::1%lo]:8080", "the address in brackets is not a numeric IPv6 address"},
        {"[::ffff:127.0.0.1]:8080", "an IPv4 address is written without brackets, such as 127.0.0.1:8080"},
        {"[::1]:0", "a port is 1 to 65535"},
    };
    for (const auto &[value, reason] : refused) {
        SCOPED_TRACE(value);
        engine_fresh();
        // Emptied for each value, so that a message from an earlier one cannot satisfy the check.
        log.clear();
        EXPECT_FALSE(read({{"DASHBOARD", value}}));
        // The line number follows from the layout config_text writes; adding a line ahead of this
        // key moves it.
        EXPECT_TRUE(log.has(std::string("DASHBOARD value [") + value + "] on line 25 invalid: " + reason + "\n"))
            << log.dump();
    }
}

TEST_F(DashboardKeys, ATokenOnlyOwnerAndGroupMayReadIsTakenAndNeverShown) {
    // The newline at the end of the file does not become part of the token, as the next check
    // shows.
    ASSERT_TRUE(read_with_token_file(token_file(TOKEN + "\n", 0640))) << log.dump();
    EXPECT_EQ(cfg().dashboard_token, TOKEN);
    EXPECT_TRUE(log.has("DASHBOARD_TOKEN_FILE=[" + dir + "/token]\n"));
    // Looks for the first 16 characters only, so a shortened token in the log would be caught too.
    for (const std::string &line : log.lines()) EXPECT_EQ(line.find(TOKEN.substr(0, 16)), std::string::npos) << line;
}

TEST_F(DashboardKeys, AFileOthersMayReadOrAShortTokenRefusesTheConfiguration) {
    struct Case {
        const char *name;
        std::string text;
        mode_t mode;
        std::string reason;
    };
    // The lengths lie just outside the limits: 31 characters where 32 are needed, and 257 where
    // 256 are allowed. Of the two modes, 0644 lets others read and 0602 lets them write; either
    // one is enough for a refusal.
    const Case cases[] = {
        {"readable by all", TOKEN, 0644,
         "others than its owner and group may read or change it (mode 0644): chmod 0640 it"},
        {"writable by all", TOKEN, 0602,
         "others than its owner and group may read or change it (mode 0602): chmod 0640 it"},
        {"short", TOKEN.substr(0, 31) + "\n", 0600, "the token is shorter than 32 characters"},
        {"empty", "", 0600, "the token is shorter than 32 characters"},
        {"long", std::string(257, 't'), 0600, "the token is longer than 256 characters"},
        {"two lines", TOKEN + "\n" + TOKEN + "\n", 0600,
         "one token of visible ASCII characters on one line, nothing else"},
        {"a blank inside", TOKEN.substr(0, 20) + " " + TOKEN.substr(20), 0600,
         "one token of visible ASCII characters on one line, nothing else"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        engine_fresh();
        log.clear();
        const std::string path = token_file(c.text, c.mode);
        EXPECT_FALSE(read_with_token_file(path));
        EXPECT_TRUE(log.has("DASHBOARD_TOKEN_FILE value [" + path + "] on line 26 invalid: " + c.reason + "\n"))
            << log.dump();
        EXPECT_TRUE(log.has("Configuration file " + dir + "/talvex.cfg invalid\n"));
        // A refused file leaves no part of its text behind as a token.
        EXPECT_EQ(cfg().dashboard_token, "");
    }
    // Here the path itself is at fault, being missing or a directory, so nothing can be said about
    // a token and the message names the path's problem.
    const std::pair<std::string, std::string> not_files[] = {
        {dir + "/missing", "cannot be read: No such file or directory"},
        {dir, "not a regular file"},
    };
    for (const auto &[path, reason] : not_files) {
        SCOPED_TRACE(path);
        log.clear();
        EXPECT_FALSE(read_with_token_file(path));
        EXPECT_TRUE(log.has("DASHBOARD_TOKEN_FILE value [" + path + "] on line 26 invalid: " + reason + "\n"))
            << log.dump();
    }
}

// ---- IPv6 ----

class DashboardIpv6 : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        if (HasFatalFailure()) return;
        // A machine without ::1 skips these tests. TearDown still runs after a skip, so
        // dashboard_stop has to cope with a dashboard that was never started.
        if (!has_ipv6_loopback()) GTEST_SKIP() << "no ::1 on this machine's loopback";
        http_port = free_port();
        ASSERT_TRUE(dashboard_start(("[::1]:" + std::to_string(http_port)).c_str())) << log.dump();
        EXPECT_TRUE(log.has("Dashboard on http://[::1]:" + std::to_string(http_port) + "/\n"));
    }
    void TearDown() override {
        dashboard_stop();
        EngineFixture::TearDown();
    }
    static bool has_ipv6_loopback() {
        const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        // Binding with port 0 succeeds when the machine has the address; nothing needs to listen
        // or answer for that.
        const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        if (fd >= 0) close(fd);
        return ok;
    }
    std::string exchange(const std::string &request) const {
        const int fd = connect_to_ipv6(http_port);
        if (fd < 0) return "";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string answer = read_until_closed(fd);
        close(fd);
        return answer;
    }
    int http_port = 0;
};

TEST_F(DashboardIpv6, AnswersOnTheIpv6LoopbackToRequestsThatNameIt) {
    const std::string port = std::to_string(http_port);
    struct Case {
        std::string host;
        int status;
    };
    const Case cases[] = {
        {"[::1]:" + port, 200},
        {"[0:0:0:0:0:0:0:1]:" + port, 200},  // the same address written out
        {"localhost:" + port, 200},
        {"127.0.0.1:" + port, 421},
        {"[::2]:" + port, 421},
        {"::1:" + port, 421},
        {"[::1]", 421},
        {"[::1]:" + std::to_string(http_port == 65535 ? 1 : http_port + 1), 421},
        {"[::1]:" + port + "]", 421},
        {"[::1:" + port, 421},
        {"[::ffff:127.0.0.1]:" + port, 421},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        // The connection goes to ::1 for each row; only the name in the Host line changes, so the
        // status depends on that line alone.
        const std::string answer = exchange("GET /status.json HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
        EXPECT_EQ(status_of(answer), c.status) << answer;
    }
}

}  // namespace
