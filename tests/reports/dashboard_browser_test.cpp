// SPDX-License-Identifier: GPL-2.0-or-later
// The dashboard in a real headless browser: the console program runs on loopback with a
// home reflector and a dashboard; the page shows the module linking and a dongle user
// arriving, and a screenshot of it is left in the build tree. With a token, a user types it
// and links a module from the page on a phone-sized screen (Chromium driven over its DevTools
// protocol), leaving build/dashboard_control.png.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <nlohmann/json.hpp>
#include <string>

#include "child_process.h"
#include "fixture.h"
#include "frame_helpers.h"

using nlohmann::json;

namespace {

// TALVEX_BINARY_DIR has to be a string literal: it is joined to the rest of the path at compile
// time.
const char *TALVEX = TALVEX_BINARY_DIR "/console/talvex";
const char *CHROMIUM = "/usr/bin/chromium";

class DashboardBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        // Where Chromium is not installed the test counts as skipped, not failed; the skip leaves
        // SetUp here and the test body does not run.
        if (access(CHROMIUM, X_OK) != 0) GTEST_SKIP() << "no " << CHROMIUM;
        dir = make_temp_dir("talvex_dash");
        ASSERT_FALSE(dir.empty());
        xrf = free_port();
        http = free_port();
        // The name and port written here tie the pieces together: HOME_B below asks for XRF001
        // module A, and the list sends that request to the address and port the fake reflector
        // binds.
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
        // A new profile for each run, so that no cache or cookie from one page load can colour the
        // next.
        const std::string profile = make_temp_dir("talvex_chromium");
        Child c({CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--window-size=1000,600", option,
                 "http://127.0.0.1:" + std::to_string(http) + "/"});
        // The browser is waited for before its profile goes, since it writes there while it runs.
        // A bad exit code is reported but the output is still returned, so the caller's own checks
        // show what came.
        const int code = c.finish();
        remove_temp_dir(profile);
        EXPECT_EQ(code, 0) << c.output();
        return c.output();
    }

    std::string dir;
    int xrf = 0, http = 0;
};

// Follows one link through its states and loads the page anew at each: requested but not answered,
// then confirmed, with a dongle added. The engine's log is waited for before each load, otherwise
// the page could be fetched before the engine has handled the packet.
TEST_F(DashboardBrowser, ShowsTheLinkedModuleAndADongleUserAppear) {
    Udp reflector("127.0.0.2", xrf);
    ASSERT_TRUE(reflector.ok());
    Child talvex({TALVEX, dir + "/talvex.cfg"});
    ASSERT_TRUE(talvex.wait_for("initialized...entering processing loop\n")) << talvex.output();
    ASSERT_TRUE(talvex.wait_for("Dashboard on http://127.0.0.1:" + std::to_string(http) + "/\n")) << talvex.output();
    // The start-up request to the home reflector, not yet answered.
    const Bytes request = reflector.recv(5000);
    // An assertion, not an expectation: the reply sent further down only makes sense for this
    // request, module B of TE1ST asking for module A.
    ASSERT_EQ(request, xrf_request("TE1ST   ", 'B', 'A'));

    // The reflector has stayed silent, so the row already names XRF001 A while its state is still
    // waiting.
    std::string dom = browse("--dump-dom");
    EXPECT_NE(dom.find("<td>B</td><td>XRF001 A"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<span class=\"waiting\">waiting</span>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("Dongle users (0)"), std::string::npos) << dom;

    // The reply leaves from the socket the request arrived on, so the engine sees it come from the
    // address and port it asked.
    reflector.send(xrf_reply("TE1ST   ", 'B', 'A', "ACK"), "127.0.0.1", xrf);
    ASSERT_TRUE(talvex.wait_for("Connected from: [XRF001  ] A\n")) << talvex.output();
    // A keepalive from an address that is not in the gateway list is what makes the engine log a
    // new caller; no link request is needed first.
    Udp dongle("127.0.0.4", xrf);
    dongle.send(xrf_keepalive("DX1ABC  "), "127.0.0.1", xrf);
    ASSERT_TRUE(talvex.wait_for("new CALL=DX1ABC")) << talvex.output();

    dom = browse("--dump-dom");
    EXPECT_NE(dom.find("<span class=\"connected\">connected</span>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("Dongle users (1)"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<td>DX1ABC</td><td>XRF</td><td>127.0.0.4</td>"), std::string::npos) << dom;

    const std::string shot = TALVEX_BINARY_DIR "/dashboard.png";
    // A picture left by an earlier run would satisfy the size check below, so it is removed first.
    unlink(shot.c_str());
    browse("--screenshot=" + shot);
    EXPECT_GT(read_file(shot).size(), 1000u);

    // Exit status 0 shows that the engine handled the signal and ended by itself; a process killed
    // by SIGTERM would not report it.
    kill(talvex.pid(), SIGTERM);
    EXPECT_EQ(talvex.wait_exit(10000), 0);
}

// Collects six bits per digit and gives out a byte as soon as eight are there. "TWFu" has the
// values 19, 22, 5 and 46: after two digits 12 bits are held, the upper eight are 77 ('M') and
// four stay over; the third digit makes ten and gives 'a', the fourth makes eight and gives 'n'.
std::string from_base64(const std::string &in) {
    static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int have = 0;
    for (char c : in) {
        const size_t v = digits.find(c);
        if (v == std::string::npos) continue;  // '=' and line ends
        // Bits already given out are not cleared: they move up and fall off the unsigned value. At
        // most 12 low bits are still needed at any time, and the mask below cuts off the rest.
        bits = (bits << 6) | static_cast<unsigned>(v);
        have += 6;
        if (have >= 8) {
            have -= 8;
            out += static_cast<char>((bits >> have) & 0xff);
        }
    }
    return out;
}

// Chromium driven over the DevTools protocol on a pipe: with --remote-debugging-pipe it reads
// commands on descriptor 3 and writes replies and events on 4, each a JSON text ending in a
// NUL byte.
class Browser {
public:
    // Starts the browser with one pipe for commands and one for replies. If a pipe cannot be made
    // the members keep -1: a write in call() then fails, call() gives null and open_tab gives an
    // empty session, which the test checks for.
    Browser(const std::string &profile, const std::string &window) {
        std::vector<std::string> args = {CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                         "--no-first-run", "--disable-background-networking",
                                         "--disable-component-update", "--disable-sync", "--remote-debugging-pipe",
                                         "--user-data-dir=" + profile, "--window-size=" + window, "about:blank"};
        // These pointers lead into the strings of args, so args must neither change nor go away
        // before execv; the null pointer marks the end of the list.
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int to[2], from[2];
        // Close-on-exec keeps the original pipe ends out of Chromium and of other programs started
        // later. The copies that dup2 makes on 3 and 4 do not carry the flag, so they survive
        // execv.
        if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return;
        const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid_ = fork();
        if (pid_ == 0) {
            // Out of the way of 3 and 4 first: the pipes may be there already.
            const int in = fcntl(to[0], F_DUPFD, 10), out = fcntl(from[1], F_DUPFD, 10);
            dup2(in, 3);
            dup2(out, 4);
            dup2(quiet, 1);
            dup2(quiet, 2);
            // execv returns only when it fails. _exit then ends the child without running the test
            // program's exit handlers or flushing its copied output buffers a second time.
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(quiet);
        close(to[0]);
        // The parent gives up its copy of the writing end; while it held one, read would never
        // report the end of the stream after the browser has gone.
        close(from[1]);
        to_ = to[1];
        from_ = from[0];
    }
    // Kills the browser even if it was asked to close, then waits for it so that no zombie is
    // left. When this returns the process has ended, which is why the test destroys the object
    // before it removes the profile.
    ~Browser() {
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would close the same descriptors and kill the same process a second time.
    Browser(const Browser &) = delete;
    Browser &operator=(const Browser &) = delete;

    // The result of a command; null when it failed or no reply came in time. Events that
    // arrive meanwhile are kept for wait_event.
    json call(const std::string &method, const json &params = json::object(), const std::string &session = "") {
        // Ids start at 1, so the 0 that stands in for a missing id in an event can never match
        // one.
        const int id = next_id_++;
        json m = {{"id", id}, {"method", method}, {"params", params}};
        if (!session.empty()) m["sessionId"] = session;
        // The added NUL is part of the string's size and so is written with it; it ends the
        // message for Chromium.
        const std::string text = m.dump() + '\0';
        if (write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return nullptr;
        json got;
        // The 30 seconds apply to each message, not to the whole call: an event arriving meanwhile
        // starts the wait again.
        while (read_message(got, 30000)) {
            if (got.value("id", 0) == id) return got.contains("result") ? got["result"] : json();
            events_.push_back(got);
        }
        return nullptr;
    }
    // Looks through the events kept by call() first, because one may have come in ahead of a
    // command's reply. A found event is removed, so waiting again needs a new one. Other messages
    // read from the pipe here are dropped, so waits must follow the order in which the events
    // come.
    bool wait_event(const std::string &method, const std::string &session, int ms = 30000) {
        for (auto it = events_.begin(); it != events_.end(); ++it)
            if ((*it).value("method", "") == method && (*it).value("sessionId", "") == session) {
                events_.erase(it);
                return true;
            }
        json got;
        while (read_message(got, ms))
            if (got.value("method", "") == method && got.value("sessionId", "") == session) return true;
        return false;
    }
    // A new tab showing url: its session.
    std::string open_tab(const std::string &url) {
        // The tab starts blank and gets its address last: page events are reported once
        // Page.enable has run, and a page loaded straight away could finish before that. With
        // flatten, commands for the tab travel over the same pipe and are told apart by their
        // sessionId.
        const json target = call("Target.createTarget", {{"url", "about:blank"}});
        if (!target.is_object()) return "";
        const json attached = call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}});
        if (!attached.is_object()) return "";
        const std::string session = attached["sessionId"];
        call("Page.enable", json::object(), session);
        call("Page.navigate", {{"url", url}}, session);
        return wait_event("Page.loadEventFired", session) ? session : "";
    }
    // The value of a script in the tab's page, a promise's once it settles.
    json eval(const std::string &session, const std::string &expression) {
        // returnByValue asks for the value itself as JSON instead of a handle to an object in the
        // page.
        const json r = call("Runtime.evaluate",
                            {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, session);
        // A script that threw gives null, which equals neither true nor a text, so the caller's
        // comparison fails.
        if (!r.is_object() || r.contains("exceptionDetails")) return nullptr;
        return r["result"].value("value", json());
    }
    // The value of cond once it holds in the page (checked as the page changes, for up to 20 s).
    json eval_when(const std::string &session, const std::string &cond) {
        // The page itself polls, every 50 ms, and gives back what cond yielded: the text for a
        // condition such as "ready && text", or the last false value after 20 seconds. That limit
        // lies below the 30 seconds in call(), so a condition that never holds still gets an
        // answer. cond runs many times and should change nothing.
        return eval(session, "new Promise((done) => { const end = Date.now() + 20000;"
                             " const check = () => { const v = (" + cond + ");"
                             " if (v || Date.now() > end) done(v); else setTimeout(check, 50); }; check(); })");
    }
    // Types text into the element of that id, as a user's keyboard would.
    void type(const std::string &session, const std::string &id, const std::string &text) {
        // The text goes to whatever has the focus, so the element is focused first. The id is put
        // into the script as it stands and must not contain a quote.
        eval(session, "document.getElementById('" + id + "').focus()");
        call("Input.insertText", {{"text", text}}, session);
    }

private:
    // Takes one message from the stream. A read may bring half a message or several, so bytes
    // collect in buffer_ until a NUL is found, and what follows the NUL stays for the next call.
    bool read_message(json &out, int ms) {
        // One deadline covers all the partial reads of a message, on a clock that does not jump
        // when the system time is set.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const size_t nul = buffer_.find('\0');
            if (nul != std::string::npos) {
                out = json::parse(buffer_.substr(0, nul), nullptr, false);
                buffer_.erase(0, nul + 1);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{from_, POLLIN, 0};
            // The remaining time is checked before poll gets it, because a negative timeout would
            // make poll wait without limit.
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[65536];
            const ssize_t n = read(from_, buf, sizeof buf);
            // Zero means that the browser closed its end, so no further message can come.
            if (n <= 0) return false;
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    int next_id_ = 1;
    std::string buffer_;
    std::deque<json> events_;
};

// Like the fixture above but with a token file and no HOME_B: module B starts free, so the link
// seen in the test can only come from the page.
class DashboardControlBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(CHROMIUM, X_OK) != 0) GTEST_SKIP() << "no " << CHROMIUM;
        dir = make_temp_dir("talvex_dash");
        ASSERT_FALSE(dir.empty());
        xrf = free_port();
        http = free_port();
        write_file(dir + "/gwys.txt", "XRF001 127.0.0.2 " + std::to_string(xrf) + "\n");
        write_file(dir + "/dashboard.token", TOKEN + "\n");
        // The engine refuses a token file that others than owner and group may read, so the mode
        // is set outright rather than left to the umask.
        chmod((dir + "/dashboard.token").c_str(), 0640);
        write_file(dir + "/talvex.cfg",
                   config_text({{"DASHBOARD", "127.0.0.1:" + std::to_string(http)},
                                {"DASHBOARD_TOKEN_FILE", dir + "/dashboard.token"}},
                               dir, xrf, free_port(), free_port(), free_port()));
    }
    void TearDown() override { remove_temp_dir(dir); }

    const std::string TOKEN = "f3a9c1d27be84e6a90c5d3b1e7f2a4c8d6b0e9f1a3c5e7d9";
    std::string dir;
    int xrf = 0, http = 0;
};

// Plays a user from typing the token to the confirmed link, then checks where the token is kept.
// Most steps are proved on both sides: in the page and in the engine's log or the reflector's
// socket.
TEST_F(DashboardControlBrowser, TypeTheTokenLinkAModuleAndKeepTheTokenForTheTabOnly) {
    Udp reflector("127.0.0.2", xrf);
    ASSERT_TRUE(reflector.ok());
    Child talvex({TALVEX, dir + "/talvex.cfg"});
    ASSERT_TRUE(talvex.wait_for("initialized...entering processing loop\n")) << talvex.output();
    ASSERT_TRUE(talvex.wait_for("Dashboard takes link and unlink commands with its token\n")) << talvex.output();
    const std::string page = "http://127.0.0.1:" + std::to_string(http) + "/";

    const std::string profile = make_temp_dir("talvex_chromium");
    {
        // The enclosing block ends the browser before its profile directory is removed.
        Browser browser(profile, "412,915");  // a phone's screen
        const std::string tab = browser.open_tab(page);
        ASSERT_FALSE(tab.empty()) << "no page in the browser";
        // Before the token, only the place to type it.
        EXPECT_EQ(browser.eval(tab, "!document.getElementById('token-form').hidden && "
                                    "document.getElementById('commands').hidden"),
                  true);
        browser.type(tab, "token", TOKEN);
        // A click on the button takes the user's path through the form, including the page's own
        // handler.
        browser.eval(tab, "document.querySelector('#token-form button').click()");
        EXPECT_EQ(browser.eval_when(tab, "!document.getElementById('commands').hidden"), true);

        browser.type(tab, "target-B", "XRF001A");
        browser.eval(tab, "document.querySelector('button[data-action=link][data-module=B]').click()");
        // The condition ends in textContent, so once the class says ok the wait returns the
        // message itself and not just true.
        const json outcome = browser.eval_when(
            tab, "document.getElementById('outcome-B').className.includes('ok') && "
                 "document.getElementById('outcome-B').textContent");
        EXPECT_EQ(outcome, "module B is linking to XRF001 A");
        // The page's message alone would not prove a link request; the packet at the reflector
        // does.
        ASSERT_EQ(reflector.recv(5000), xrf_request("TE1ST   ", 'B', 'A'));
        EXPECT_TRUE(talvex.wait_for("Dashboard request from 127.0.0.1: link B XRF001A\n")) << talvex.output();
        reflector.send(xrf_reply("TE1ST   ", 'B', 'A', "ACK"), "127.0.0.1", xrf);
        ASSERT_TRUE(talvex.wait_for("Connected from: [XRF001  ] A\n")) << talvex.output();
        // The page brings its status up to date by itself, and keeps what was typed.
        EXPECT_EQ(browser.eval_when(tab, "document.querySelector('#module-B .connected') !== null"), true);
        EXPECT_EQ(browser.eval(tab, "document.getElementById('outcome-B').textContent"),
                  "module B is linking to XRF001 A");
        // The picture is for people to look at: the test does not fail if none is taken.
        const json shot = browser.call("Page.captureScreenshot", json::object(), tab);
        if (shot.is_object()) write_file(TALVEX_BINARY_DIR "/dashboard_control.png", from_base64(shot.value("data", "")));

        // Neither in the address nor in a cookie.
        EXPECT_EQ(browser.eval(tab, "location.href"), page);
        EXPECT_EQ(browser.eval(tab, "document.cookie"), "");

        // A reload keeps it for the tab...
        browser.call("Page.reload", json::object(), tab);
        ASSERT_TRUE(browser.wait_event("Page.loadEventFired", tab));
        EXPECT_EQ(browser.eval_when(tab, "!document.getElementById('commands').hidden && "
                                         "document.getElementById('token-form').hidden"),
                  true);
        // Session storage belongs to one tab and outlives a reload, which gives exactly the
        // behaviour checked here and with the new tab below.
        EXPECT_EQ(browser.eval(tab, "sessionStorage.getItem('talvex-dashboard-token')"), TOKEN);

        // ... a new tab starts without it.
        const std::string other = browser.open_tab(page);
        ASSERT_FALSE(other.empty());
        EXPECT_EQ(browser.eval(other, "!document.getElementById('token-form').hidden && "
                                      "document.getElementById('commands').hidden && sessionStorage.length === 0"),
                  true);
        // Asks Chromium to quit; the destructor still kills and collects the process, whether or
        // not it obeyed.
        browser.call("Browser.close");
    }
    remove_temp_dir(profile);

    kill(talvex.pid(), SIGTERM);
    EXPECT_EQ(talvex.wait_exit(10000), 0);
}

}  // namespace
