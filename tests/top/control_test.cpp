// SPDX-License-Identifier: GPL-2.0-or-later
// The control socket served by the processing loop: each request as a client sees its
// reply and as peers and the log see its effect; clients that are slow, silent, too many
// or talk nonsense; the socket file's mode, a stale file and files in the way.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>

#include "control.h"
#include "core/access_list.h"
#include "core/config.h"
#include "core/gwys.h"
#include "local_side.h"
#include "loop.h"

namespace {

// A client of the control socket; the engine runs in the test's own thread, so every
// wait for the engine is a pass of its loop.
class CtlClient {
public:
    explicit CtlClient(const std::string &path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        // ok() reports a failed connect through fd_ being -1; tests check it before they use the
        // client.
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~CtlClient() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // MSG_NOSIGNAL turns a write to a connection the engine has closed into a failed assertion;
    // SIGPIPE would end the whole test program.
    void put(const std::string &s) const { ASSERT_EQ(send(fd_, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
    // Closes the sending half only, so the reply can still be read.
    void end_writing() const { shutdown(fd_, SHUT_WR); }
    // Reads what has arrived without waiting; true once the engine has closed the connection.
    bool read_available() {
        char buf[65536];
        for (;;) {
            // Must not block: the engine runs on this same thread and could never answer a client
            // waiting here.
            const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) return true;
            // EAGAIN means open with nothing to read. Other errors, such as a reset, count as
            // closed, and got keeps what came before them.
            if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
            got.append(buf, static_cast<size_t>(n));
        }
    }
    std::string got;

private:
    int fd_ = -1;
};

// The engine with its control socket open in the test's temporary directory. Tests prepare the
// engine's state directly, send a request through ask(), then compare the reply with what the log,
// the link records and the peers' sockets show.
class Control : public LocalSide {
protected:
    void SetUp() override {
        LocalSide::SetUp();
        // A fatal assertion leaves only the function it stands in, so a failed base set-up has to
        // be noticed here.
        if (HasFatalFailure()) return;
        path = tmpdir + "/control";
        ASSERT_TRUE(control_open(path.c_str())) << log.dump();
        configure([&](config &c) { c.RPTR_ACK = false; });
    }
    void TearDown() override {
        control_close();
        LocalSide::TearDown();
    }

    // Runs the loop until the engine has closed c's connection; what it sent.
    std::string reply_of(CtlClient &c) {
        // The reply counts as complete only when the engine closes the connection. The bound of
        // 500 passes turns an engine that never closes into a test failure with the partial reply,
        // where an open loop would hang.
        for (int i = 0; i < 500; ++i) {
            loop_pass(20000);
            if (c.read_available()) return c.got;
        }
        ADD_FAILURE() << "the engine never closed the connection";
        return c.got;
    }
    std::string ask(const std::string &request) {
        CtlClient c(path);
        // ASSERT_TRUE cannot be used in a function that returns a value, hence the check followed
        // by a return.
        EXPECT_TRUE(c.ok());
        if (!c.ok()) return "";
        c.put(request);
        return reply_of(c);
    }
    // Passes enough for the engine to accept waiting connections and read what they sent.
    void serve() { pump(5); }

    // Keys of gwy_list are callsigns padded with blanks to eight characters. The address is the
    // one at which the tests bind their remote socket.
    void list_xrf123() { E().gwy_list["XRF123  "] = gateway_at("127.0.0.4", xrf_port); }

    std::string path;
};

TEST_F(Control, LinkGoesOutAsFromTheAirAndIsLoggedWithItsUser) {
    list_xrf123();
    // Bound before the request goes in, as datagrams sent to a port without a socket would be
    // lost.
    Udp remote("127.0.0.4", xrf_port);
    // Module and target are given in lower case and come back in upper case; the target's last
    // letter is the remote module.
    EXPECT_EQ(ask("link b xrf123c\n"), "OK module B is linking to XRF123 C\n");
    const auto got = remote.drain();
    // The link request leaves as five identical datagrams.
    ASSERT_EQ(got.size(), 5u);
    for (const Bytes &b : got) EXPECT_EQ(b, xrf_request("TE1ST   ", 'B', 'C'));
    EXPECT_TRUE(log.has("Control request from uid " + std::to_string(getuid()) + ": link b xrf123c\n")) << log.dump();
    EXPECT_TRUE(log.has("sending link request from mod B to link with: [XRF123  ] mod C [127.0.0.4]\n"));

    // A request still waiting for its answer is replaced, as on the air.
    EXPECT_EQ(ask("link B XRF123A\n"), "OK module B is linking to XRF123 A\n");
    // The drain above emptied the socket, so these five belong to the second request alone.
    EXPECT_EQ(remote.drain().size(), 5u);
}

// Short callsigns are padded as a YOUR call pads them.
TEST_F(Control, ShortCallsignIsPaddedLikeTheYourCall) {
    Udp remote("127.0.0.4", ref_port);
    E().gwy_list["K1ABC   "] = gateway_at("127.0.0.4", ref_port);
    // The last letter is split off first: K1ABCB gives module B and K1ABC, which is padded to the
    // key "K1ABC   " used above.
    EXPECT_EQ(ask("link A K1ABCB\n"), "OK module A is linking to K1ABC B\n");
    EXPECT_EQ(remote.drain(), std::vector<Bytes>{REF_CONNECT_REQ});
}

// Every row starts from links set up afresh and checks four things: the reply, the log line if one
// is named, that module B's record still names the same remote, and that neither peer received a
// datagram.
TEST_F(Control, LinkRefusals) {
    enum Setup { NONE, B_CONNECTED, A_ON_TARGET, B_WAITING };
    struct Row {
        const char *what;
        Setup setup;
        const char *request;
        const char *reply;
        const char *logged;  // a line the refusal logs; "" for none beyond the request
    };
    // The target rows mark the limits of the form: XRF123 ends in no letter, D is no module, and
    // XRF1234C leaves seven characters before the module letter.
    const Row rows[] = {
        {"module D", NONE, "link D XRF123C", "ERR invalid module D: A, B or C\n", ""},
        {"module of two letters", NONE, "link AB XRF123C", "ERR invalid module AB: A, B or C\n", ""},
        {"target without a module", NONE, "link B XRF123",
         "ERR invalid target: a callsign and a module letter, as XRF001A\n", ""},
        {"target module D", NONE, "link B XRF123D", "ERR invalid target: a callsign and a module letter, as XRF001A\n",
         ""},
        {"target with punctuation", NONE, "link B XRF;23C",
         "ERR invalid target: a callsign and a module letter, as XRF001A\n", ""},
        {"target too long", NONE, "link B XRF1234C",
         "ERR invalid target: a callsign and a module letter, as XRF001A\n", ""},
        {"unknown system", NONE, "link B XRF999A", "ERR unknown system XRF999: not in the gateway list\n",
         "XRF999   not found in gwy list\n"},
        // A refusal leaves the module's unanswered request as it was.
        {"unknown system while B waits", B_WAITING, "link B XRF999A",
         "ERR unknown system XRF999: not in the gateway list\n", "XRF999   not found in gwy list\n"},
        {"module busy", B_CONNECTED, "link B XRF123C", "ERR module B is busy: linked to REF001 A\n", ""},
        {"another module on that target", A_ON_TARGET, "link B XRF123C",
         "ERR module A is already linked to XRF123 C\n", "Another mod(A) is already linked to XRF123   C\n"},
        {"IPv6 system without MY_TALVEX_IP6", B_WAITING, "link B XRF905A",
         "ERR XRF905 has only an IPv6 address and MY_TALVEX_IP6 is not set\n",
         "Call XRF905   at fd00:7a1::11 is reachable over IPv6 only and MY_TALVEX_IP6 is not set: not linked\n"},
    };
    list_xrf123();
    E().gwy_list["XRF905  "] = gateway_at("fd00:7a1::11", xrf_port);
    // ref stands where module B's link points in two of the set-ups, so a refusal that wrongly
    // dropped that link would show as a datagram there.
    Udp remote("127.0.0.4", xrf_port), ref("127.0.0.5", ref_port);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Clears what the row before set up; the NONE rows need idle modules.
        for (link_record &rec : all_links()) free_link(rec);
        // Modules are indexed from 0, so 1 is B and 0 is A. The last argument tells an established
        // link from one still waiting for its answer, as the rows' set-up names show.
        if (r.setup == B_CONNECTED) set_link(1, "REF001", "127.0.0.5", ref_port, 'A', true);
        if (r.setup == A_ON_TARGET) set_link(0, "XRF123", "127.0.0.4", xrf_port, 'C', true);
        if (r.setup == B_WAITING) set_link(1, "REF001", "127.0.0.5", ref_port, 'A', false);
        const std::string before = L().modules[1].link.remote_call;
        // Cleared after the set-up, so that a line found below comes from this request.
        log.clear();
        EXPECT_EQ(ask(std::string(r.request) + "\n"), r.reply);
        // An empty logged is not checked at all: a row with "" would pass even if the refusal
        // logged something more.
        if (r.logged[0]) { EXPECT_TRUE(log.has(r.logged)) << log.dump(); }
        // In the B_WAITING rows this shows that the pending request to REF001 survives the
        // refusal.
        EXPECT_EQ(L().modules[1].link.remote_call, before);
        EXPECT_TRUE(remote.drain(100).empty());
        EXPECT_TRUE(ref.drain(50).empty());
    }
}

TEST_F(Control, UnlinkEndsTheLinkAndTellsWhatItWas) {
    Udp remote("127.0.0.4", xrf_port);
    set_link(1, "XRF123", "127.0.0.4", xrf_port, 'C', true);
    status_changed();
    pump(1);
    // The link has to be in the status text first, or its absence after the unlink would prove
    // nothing.
    ASSERT_NE(status_text().find("XRF123"), std::string::npos);

    EXPECT_EQ(ask("unlink B\n"), "OK module B unlinked from XRF123 C\n");
    const auto got = remote.drain();
    ASSERT_EQ(got.size(), 5u);
    // The callsign padded to eight, module B, a blank and a zero byte: 8 + 1 + 1 + 1 = 11. The
    // length is given because the text contains a zero.
    EXPECT_EQ(got[0], bytes_of("TE1ST   B \0", 11));
    EXPECT_TRUE(log.has("Unlinked from [XRF123  ] mod C\n")) << log.dump();
    EXPECT_EQ(status_text().find("XRF123"), std::string::npos);

    // Unlinking an idle module is answered with OK and sends nothing to the former peer.
    EXPECT_EQ(ask("unlink B\n"), "OK module B was not linked\n");
    EXPECT_TRUE(remote.drain(100).empty());
    EXPECT_EQ(ask("unlink 2\n"), "ERR invalid module 2: A, B or C\n");
}

// The transmissions of the air: an announcement of what happened, on the module's air.
TEST_F(Control, CommandsAnnounceOnTheModuleAsFromTheAir) {
    configure([&](config &cf) { cf.ANNOUNCE = true; });
    configure([&](config &cf) { cf.DELAY_BETWEEN = 1; });
    configure([&](config &cf) { std::snprintf(cf.ANNOUNCE_DIR, sizeof cf.ANNOUNCE_DIR, "%s", TALVEX_SOURCE_DIR "/examples/announce"); });
    // Module C starts linked, so the link request below is refused as busy and the unlink after it
    // has something to end.
    set_link(2, "REF001", "127.0.0.5", ref_port, 'A', true);
    list_xrf123();
    Udp ref("127.0.0.5", ref_port);
    // The three replies arrive before the test waits for the announcements; these are played out
    // afterwards by play_until.
    EXPECT_EQ(ask("unlink A\n"), "OK module A was not linked\n");
    EXPECT_EQ(ask("link C XRF123B\n"), "ERR module C is busy: linked to REF001 A\n");
    EXPECT_EQ(ask("unlink C\n"), "OK module C unlinked from REF001 A\n");
    const std::string dir = TALVEX_SOURCE_DIR "/examples/announce/";
    for (const std::string &line :
         {"sending File:[" + dir + "already_unlinked.dat], mod:[A], RADIO_ID=[UNLINKED            ]",
          "sending File:[" + dir + "already_linked.dat], mod:[C], RADIO_ID=[LINKED REF001 A     ]",
          "sending File:[" + dir + "unlinked.dat], mod:[C], RADIO_ID=[UNLINKED            ]"})
        EXPECT_TRUE(play_until([&] { return log.has(line); })) << log.dump();
    // The transmissions end before the sockets close.
    auto finished = [&](char m) { return log.count(std::string("finished sending File to mod:[") + m + "]"); };
    // Waits for one end on A and two on C, still reading the gateway's socket meanwhile.
    play_collect(*gw, [&] { return finished('A') >= 1 && finished('C') >= 2; });
    EXPECT_EQ(finished('A'), 1) << log.dump();
    // Two on C, because the refused link and the unlink are both announced there.
    EXPECT_EQ(finished('C'), 2);
}

TEST_F(Control, ReloadKeepsTheListWhenTheFileCannotBeRead) {
    write_file(cfg().GWYS, "XRF777 127.0.0.4 " + std::to_string(xrf_port) + "\n");
    EXPECT_EQ(ask("reload\n"), "OK gateway list reloaded: 1 systems\n");
    EXPECT_TRUE(log.has("Added 1 gateways\n")) << log.dump();

    // With the file gone the reload must fail and leave the one entry loaded above in place.
    unlink(cfg().GWYS);
    EXPECT_EQ(ask("reload\n"),
              std::string("ERR gateway list ") + cfg().GWYS + " could not be read; the 1 systems loaded before are kept\n");
    EXPECT_TRUE(log.has(std::string("Failed to open file ") + cfg().GWYS + "\n"));
    Udp remote("127.0.0.4", xrf_port);
    // Resolving XRF777 proves that the old list is still in use, beyond what the error reply
    // claims.
    EXPECT_EQ(ask("link A XRF777B\n"), "OK module A is linking to XRF777 B\n");
    EXPECT_EQ(remote.drain().size(), 5u);
}

TEST_F(Control, DonglesOffRemovesTheUsersAndOnAllowsThemAgain) {
    configure([&](config &cf) { cf.MAX_DONGLES = 7; });
    // One user of either kind, so the count of 2 in the reply covers both.
    add_dongle("127.0.0.2", 40001, "N1DX", dongle_kind::xrf);
    add_dongle("127.0.0.3", 40002, "N1DP", dongle_kind::ref);
    status_changed();
    pump(1);
    ASSERT_NE(status_text().find("N1DX"), std::string::npos);

    EXPECT_EQ(ask("dongles off\n"), "OK dongle connections are forbidden; 2 users removed\n");
    EXPECT_TRUE(log.has("Dongle connections are now disallowed\n"));
    // The prefix N1D matches both N1DX and N1DP, so one search shows that neither is left.
    EXPECT_EQ(status_text().find("N1D"), std::string::npos);
    EXPECT_EQ(ask("dongles maybe\n"), "ERR dongles wants on or off\n");
    EXPECT_EQ(ask("dongles on\n"), "OK dongle connections are allowed\n");
    EXPECT_TRUE(log.has("Dongle connections are now allowed\n"));
    // Switching off and on again must leave the configured limit as it was set above.
    EXPECT_EQ(cfg().MAX_DONGLES, 7);
}

// The same document as the status JSON file, and no log line for it.
TEST_F(Control, StatusIsTheStatusJsonDocument) {
    configure([&](config &cf) { std::snprintf(cf.STATUS_JSON, sizeof cf.STATUS_JSON, "%s/status.json", tmpdir.c_str()); });
    set_link(1, "XRF123", "127.0.0.4", xrf_port, 'C', true);
    add_dongle("127.0.0.2", 40001, "N1DX", dongle_kind::xrf);
    status_changed();
    // This pass brings the status file up to date, so that it can be compared with the reply.
    pump(1);
    // From here on the log must stay empty, even of the "Control request" line that other requests
    // leave.
    log.clear();
    const std::string reply = ask("status\n");
    // "OK status" and its line end are 10 characters; the JSON document begins right behind them.
    ASSERT_EQ(reply.substr(0, 10), "OK status\n");
    EXPECT_EQ(reply.substr(10), read_file(cfg().STATUS_JSON));
    const auto j = nlohmann::json::parse(reply.substr(10));
    // Index 1 is module B; the document gives callsigns without their padding.
    EXPECT_EQ(j["modules"][1]["link"]["remote"], "XRF123");
    EXPECT_EQ(j["dongles"][0]["callsign"], "N1DX");
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// A denied system is refused with its own reason, and the list shows what matched.
TEST_F(Control, AccessListDeniesALinkAndShowsItsMatches) {
    // Only names the file for the reply to "access"; the rules themselves are parsed from the
    // string below.
    configure([&](config &cf) { std::snprintf(cf.ACCESS_LIST, sizeof cf.ACCESS_LIST, "%s/access.txt", tmpdir.c_str()); });
    access_fault fault;
    ASSERT_TRUE(access_parse("# the site's list\nallow XRF123\ndeny XRF*\n", E().access, fault));
    E().gwy_list["XRF666  "] = gateway_at("127.0.0.4", xrf_port);
    EXPECT_EQ(ask("link B XRF666A\n"), "ERR XRF666 is denied by the access list\n");
    EXPECT_TRUE(log.has("XRF666   denied by the access list\n")) << log.dump();
    EXPECT_FALSE(link_in_use(link_of(1)));
    EXPECT_EQ(ask("access\n"), "OK access\naccess list " + tmpdir +
                                    "/access.txt: 2 rules, first match decides\n"
                                    "line 2: allow XRF123 (0 matched)\n"
                                    "line 3: deny XRF* (1 matched)\n");
}

TEST_F(Control, RequestsOfOtherShapesAreRefused) {
    const std::string unknown =
        "ERR unknown request: status, link MODULE TARGET, unlink MODULE, reload, dongles on|off, access or record "
        "MODULE NAME\n";
    // Request words are matched in lower case only, unlike modules and targets: "LINK B XRF123C"
    // is refused. So are missing or additional words and an empty line.
    for (const char *request : {"\n", "stat\n", "status now\n", "link B\n", "unlink\n", "LINK B XRF123C\n",
                                "reload please\n", "\x01\xff\n"})
        EXPECT_EQ(ask(request), unknown) << request;
    // Bytes that cannot be printed reach the log as the text \x01\xff, not raw.
    EXPECT_TRUE(log.has("Control request from uid " + std::to_string(getuid()) + ": \\x01\\xff\n")) << log.dump();
}

// A last line without its line end counts once the client has said all it will.
TEST_F(Control, LineEndedByTheClientClosingItsSide) {
    CtlClient c(path);
    ASSERT_TRUE(c.ok());
    // The carriage return must not become part of the module's name.
    c.put("unlink C\r");
    c.end_writing();
    EXPECT_EQ(reply_of(c), "OK module C was not linked\n");
}

TEST_F(Control, OverlongLineIsRefusedAtItsLimit) {
    CtlClient c(path);
    ASSERT_TRUE(c.ok());
    // CONTROL_LINE_MAX bytes without a line end are refused at once, without waiting for more. One
    // byte fewer plus the line end makes the same total and is taken as a line.
    c.put(std::string(CONTROL_LINE_MAX, 'x'));
    EXPECT_EQ(reply_of(c), "ERR the request line is too long\n");
    // One byte less is still a line, just not a request.
    EXPECT_EQ(ask(std::string(CONTROL_LINE_MAX - 1, 'x') + "\n").substr(0, 20), "ERR unknown request:");
}

// A client that never finishes its line holds nobody up and is dropped after its time.
TEST_F(Control, SilentClientIsDroppedWhileOthersAreServed) {
    CtlClient silent(path);
    ASSERT_TRUE(silent.ok());
    silent.put("stat");
    // Gets the unfinished request accepted and read before the next client comes.
    serve();
    EXPECT_EQ(ask("unlink A\n"), "OK module A was not linked\n");
    EXPECT_FALSE(silent.read_available());

    // Tests the limit from both sides: one millisecond short of it the client is still connected,
    // and the next millisecond drops it.
    FakeClock::advance_ms(CONTROL_CLIENT_MS - 1);
    pump(2);
    EXPECT_FALSE(silent.read_available());
    FakeClock::advance_ms(1);
    pump(2);
    EXPECT_TRUE(silent.read_available());
    // The drop is silent towards the client; only the log tells the reason.
    EXPECT_EQ(silent.got, "");
    // The 5000 is written out, so this line has to follow a change of CONTROL_CLIENT_MS.
    EXPECT_TRUE(log.has("Control client dropped: no request line within 5000 ms\n")) << log.dump();
}

TEST_F(Control, ClientsBeyondTheCapAreToldBusy) {
    std::vector<std::unique_ptr<CtlClient>> held;
    for (int i = 0; i < CONTROL_CLIENTS; ++i) {
        held.push_back(std::make_unique<CtlClient>(path));
        ASSERT_TRUE(held.back()->ok());
    }
    // The held clients must be accepted first, so that they occupy every place when the next one
    // connects.
    serve();
    EXPECT_EQ(ask("status\n"), "ERR busy: too many control clients at once\n");
    // One leaves: its place is free for the next.
    held.front().reset();
    // The engine has to notice the closed connection before its place is free.
    serve();
    EXPECT_EQ(ask("status\n").substr(0, 10), "OK status\n");
    // The first entry is null since its reset. The others must have been neither dropped nor
    // answered while the extra clients came and went.
    for (auto &c : held)
        if (c) { EXPECT_FALSE(c->read_available()); }
}

// A reply that could not leave in one write is not sent at all.
TEST_F(Control, OversizedStatusIsRefusedWhole) {
    // Spreads 2000 users over distinct addresses, 250 to a third octet: i = 1999 gives
    // 127.1.7.249.
    for (int i = 0; i < 2000; ++i)
        add_dongle(("127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)).c_str(), 40000, "N1DX", dongle_kind::xrf);
    // The client gets one error line in place of a truncated document.
    EXPECT_EQ(ask("status\n"), "ERR the reply is too large for the control socket\n");
}

// Whatever bytes arrive, in whatever pieces, each connection gets at most one reply line
// of the protocol (or is dropped for its length), and the loop goes on serving.
TEST_F(Control, RandomRequestsGetOneProtocolReplyEach) {
    // The fixed seed gives the same requests in every run, so a failing round can be repeated.
    std::mt19937 rng(1234);
    // Mostly letters of the request words, with separators and unprintable bytes between, so that
    // some input comes near the real grammar.
    const char alphabet[] = "linkunlstatusreloaddongleson ABCXRF0123\n\r\t\x01\xff";
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        CtlClient c(path);
        ASSERT_TRUE(c.ok());
        // Lengths run from 0 to CONTROL_LINE_MAX + 39, so a part of the rounds exceeds the line
        // limit.
        const size_t n = rng() % (CONTROL_LINE_MAX + 40);
        std::string req;
        // The - 1 leaves out the string's terminating zero, so no zero byte is ever sent.
        for (size_t i = 0; i < n; ++i) req += alphabet[rng() % (sizeof alphabet - 1)];
        c.put(req);
        // Without this a request lacking a line end would stay open until the client's time ran
        // out.
        c.end_writing();
        const std::string reply = reply_of(c);
        if (reply.empty()) continue;  // nothing but an empty last line
        EXPECT_TRUE(reply.compare(0, 3, "OK ") == 0 || reply.compare(0, 4, "ERR ") == 0) << reply;
        const size_t eol = reply.find('\n');
        ASSERT_NE(eol, std::string::npos);
        // A status reply is exempt, as its document follows the first line. The reply to "access"
        // has several lines too, but the alphabet has no lower-case c, so that request cannot come
        // up.
        if (reply.compare(0, 10, "OK status\n") != 0) { EXPECT_EQ(eol + 1, reply.size()) << reply; }
    }
    // Only the prefix is compared, because unlink answers OK whether or not the module was linked.
    EXPECT_EQ(ask("unlink B\n").substr(0, 3), "OK ");
}

// --- the socket file ---

class ControlFile : public ::testing::Test {
protected:
    // Works without the engine fixture: the socket is not opened here, so that a test can first
    // put something at path.
    void SetUp() override {
        engine_fresh();
        dir = make_temp_dir("talvex_ctlfile");
        ASSERT_FALSE(dir.empty());
        path = dir + "/control";
    }
    void TearDown() override {
        // Runs also after tests that closed the socket themselves or never opened it, so
        // control_close() has to accept having nothing open.
        control_close();
        remove_temp_dir(dir);
    }
    // A socket file at path with (listening) or without a program behind it.
    int bound_socket(bool listening) {
        const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        // With a listen queue a connect succeeds even though nobody accepts, which makes the
        // socket look served. Without it the connect is refused, as on a stale file.
        if (listening) { EXPECT_EQ(listen(s, 1), 0); }
        return s;
    }
    LogCapture log;
    std::string dir, path;
};

TEST_F(ControlFile, CreatedOwnerAndGroupOnlyWhateverTheUmask) {
    // A umask of 0 holds back no permission bits, so the 0660 below must come from control_open()
    // itself. The old mask is restored before the assertion can leave the test.
    const mode_t old = umask(0);
    const bool opened = control_open(path.c_str());
    umask(old);
    ASSERT_TRUE(opened) << log.dump();
    EXPECT_TRUE(log.has("Control socket " + path + " ready\n"));
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    control_close();
    EXPECT_NE(lstat(path.c_str(), &st), 0) << "removed at exit";
}

TEST_F(ControlFile, StaleSocketIsReplaced) {
    // Closing the descriptor does not remove the file, which leaves a socket with no program
    // behind it.
    close(bound_socket(false));
    ASSERT_TRUE(control_open(path.c_str())) << log.dump();
    EXPECT_TRUE(log.has("Control socket " + path + ": removed a stale one\n"));
    // The connection is completed by the kernel's listen queue, so no pass of the loop is needed.
    CtlClient c(path);
    EXPECT_TRUE(c.ok());
}

TEST_F(ControlFile, WhatIsInTheWayIsLeftAlone) {
    struct Row {
        const char *what;
        std::function<int()> make;  // returns a descriptor to close afterwards, or -1
        const char *logged;
    };
    const Row rows[] = {
        {"a regular file", [&] { write_file(path, "keep me\n"); return -1; },
         "a file that is not a socket is in the way"},
        {"a directory", [&] { mkdir(path.c_str(), 0700); return -1; }, "a file that is not a socket is in the way"},
        {"another program's socket", [&] { return bound_socket(true); }, "another program answers on it"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        log.clear();
        // The descriptor is held until after control_open(), or the other program's socket would
        // turn into a stale one.
        const int held = r.make();
        struct stat before, after;
        ASSERT_EQ(lstat(path.c_str(), &before), 0);
        EXPECT_FALSE(control_open(path.c_str()));
        EXPECT_TRUE(log.has("Control socket " + path + " not created: " + r.logged + "\n")) << log.dump();
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        // The same inode and mode show that the file was neither replaced nor had its permissions
        // changed.
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(before.st_mode, after.st_mode);
        if (held >= 0) close(held);
        // remove() deletes an empty directory as well as a file or socket, so path is free for the
        // next row.
        std::remove(path.c_str());
    }
}

// At exit only our own socket goes: one that replaced it meanwhile stays.
TEST_F(ControlFile, CloseLeavesAReplacementAlone) {
    ASSERT_TRUE(control_open(path.c_str()));
    unlink(path.c_str());
    // The new socket has the same name as the one opened above, so control_close() cannot go by
    // the path alone.
    const int other = bound_socket(true);
    control_close();
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0);
    close(other);
}

TEST_F(ControlFile, ConfigurationKey) {
    const std::string cfg_path = dir + "/talvex.cfg";
    write_file(cfg_path, config_text({{"CONTROL_SOCKET", path}}, dir, 30001, 20001, 18997, 40000));
    ASSERT_TRUE(read_config(cfg_path.c_str())) << log.dump();
    EXPECT_STREQ(cfg().CONTROL_SOCKET, path.c_str());
    EXPECT_TRUE(log.has("CONTROL_SOCKET=[" + path + "]\n"));

    // Longer than a socket address holds: refused, not cut to name another file.
    engine_fresh();
    // 5 + 110 = 115 characters, over the 107 that fit into sun_path's 108 bytes with the
    // terminating zero.
    const std::string too_long = "/tmp/" + std::string(110, 'c');
    write_file(cfg_path, config_text({{"CONTROL_SOCKET", too_long}}, dir, 30001, 20001, 18997, 40000));
    EXPECT_FALSE(read_config(cfg_path.c_str()));
    // The refused value leaves the key empty; no shortened path is stored.
    EXPECT_STREQ(cfg().CONTROL_SOCKET, "");
    EXPECT_TRUE(log.has("invalid: longer than 107 characters\n")) << log.dump();
}

}  // namespace
