// SPDX-License-Identifier: GPL-2.0-or-later
// Start-up, the log line, and the orderly shutdown.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "core/log.h"
#include "core/net.h"
#include "fixture.h"
#include "talvex.h"

namespace {

// Runs the engine's start and stop inside the test program and judges them by exit code, captured
// log lines, files and packets. The MainTest cases write a configuration into a temporary
// directory, hand its path to talvex_main as the command line would, and rely on a run flag
// cleared beforehand so that the processing loop ends at once. Exit codes tell how far a start
// got: 1 for usage, 2 for the configuration, 3 for the gateway list, 4 for the sockets, 0 for a
// full run. The remaining tests skip talvex_main and call socket opening, the log line, the
// shutdown and the signal handler directly.
class MainTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Sets the run flag to true again, so it has to come before the line below that clears it;
        // in the other order the loop would not end at its first pass.
        engine_fresh();
        dir = make_temp_dir("talvex_main");
        // A fatal failure here keeps the test body from running, so no case writes its files under
        // an empty path.
        ASSERT_FALSE(dir.empty());
        xrf = free_port();
        ref = free_port();
        rptr = free_port();
        g2 = free_port();
        dcs = free_port();
        write_file(dir + "/gwys.txt", "XRF123 127.0.0.2 " + std::to_string(xrf) + "\n");
        // Leave the loop at its first pass: start-up and shutdown still run in full.
        E().keep_running = false;
    }
    void TearDown() override {
        // The log file usually lies in dir, so it is closed before the directory is removed.
        log_close_file();
        remove_temp_dir(dir);
    }
    // Takes the arguments by value, because talvex_main wants writable char pointers and the
    // strings must outlive the call. The closing nullptr is not counted: {"talvex", cfg} gives
    // argc 2 and three pointers, as the C standard lays down for main.
    int run(std::vector<std::string> args) {
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        return talvex_main(static_cast<int>(args.size()), argv.data());
    }
    // Builds the configuration from the fixture's ports, with the keys in over changed or added,
    // and returns its path. The path is the same at each call, so a loop over cases writes its
    // file anew before every run.
    std::string write_config(const std::map<std::string, std::string> &over = {}) {
        const std::string path = dir + "/talvex.cfg";
        std::map<std::string, std::string> with_dcs = over;
        // emplace leaves an existing key alone, so a RMT_DCS_PORT given in over wins over the
        // fixture's port. The DCS port goes in as an override since config_text has parameters for
        // the other four only.
        with_dcs.emplace("RMT_DCS_PORT", std::to_string(dcs));
        write_file(path, config_text(with_dcs, dir, xrf, ref, rptr, g2));
        return path;
    }

    // Goes on collecting across an engine_fresh inside a test; a loop that must not see the lines
    // of the case before has to clear it.
    LogCapture log;
    std::string dir;
    int dcs = 0;
    int xrf = 0, ref = 0, rptr = 0, g2 = 0;
};

// The whole log is compared: the usage line stands alone, without "talvex exiting", so this way
// out does not pass through the shutdown message.
TEST_F(MainTest, NoArgumentsGivesUsageAndExitCodeOne) {
    EXPECT_EQ(run({"talvex"}), 1);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Usage: ./talvex talvex.cfg [talvex.log]\n"});
}

// Unlike the usage error, this one ends through the shutdown. The lines go from cause to
// consequence: the file, the system's reason, the failed step, the exit.
TEST_F(MainTest, UnreadableConfigurationShutsDownWithExitCodeTwo) {
    const std::string cfg = dir + "/missing.cfg";
    EXPECT_EQ(run({"talvex", cfg}), 2);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "Failed to open file " + cfg + "\n",
                               "The reason: No such file or directory\n",
                               "Failed to process config file " + cfg + "\n",
                               "talvex exiting\n",
                           }));
}

TEST_F(MainTest, RefusedConfigurationNamesTheFile) {
    const std::string cfg = write_config({{"OWNER", "X"}});
    EXPECT_EQ(run({"talvex", cfg}), 2);
    EXPECT_TRUE(log.has("OWNER value [X] on line ")) << log.dump();
    EXPECT_TRUE(log.has(" invalid: 1 character: the callsign alone, without a module letter, of 3 to 6\n")) << log.dump();
    EXPECT_TRUE(log.has("Configuration file " + cfg + " invalid\n"));
    EXPECT_TRUE(log.has("Failed to process config file " + cfg + "\n"));
    // No socket was open yet when the file was refused, so there is none to report as closed.
    EXPECT_FALSE(log.has("Closed"));
    EXPECT_EQ(log.lines().back(), "talvex exiting\n");
}

TEST_F(MainTest, MissingGatewayListStopsWithItsOwnMessagesOnly) {
    const std::string cfg = write_config({{"GWYS", dir + "/nope.txt"}});
    EXPECT_EQ(run({"talvex", cfg}), 3);
    const auto lines = log.lines();
    // Stops the test before the indexes below, which count back from the end: with fewer than
    // three lines the unsigned subtraction would wrap round.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[lines.size() - 3], "Failed to open file " + dir + "/nope.txt\n");
    EXPECT_EQ(lines[lines.size() - 2], "The reason: No such file or directory\n");
    EXPECT_EQ(lines.back(), "talvex exiting\n");
    EXPECT_FALSE(log.has("srv_open"));
}

// A start owns the site's files only once it holds its sockets: one that fails, on ports a
// running instance holds or on a file that is refused, leaves that instance's files as they are.
TEST_F(MainTest, FailedStartLeavesTheRunningSitesFilesAlone) {
    // Sample contents, compared as whole strings after the failed start, so that even a rewrite
    // with an equivalent but differently laid out document would be noticed.
    const std::string status = dir + "/status.txt", json = dir + "/status.json";
    const std::string shown = "A,XRF123  ,B,127.0.0.2,121826,00:20:00\n";
    const std::string doc = "{\n \"links\": [{\"call\": \"XRF123\"}]\n}\n";
    struct Case {
        const char *what;
        std::map<std::string, std::string> over;
        int code;
    } cases[] = {
        {"ports held by the running instance", {}, 4},
        {"refused configuration", {{"OWNER", "X"}}, 2},
        {"missing gateway list", {{"GWYS", dir + "/nope.txt"}}, 3},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs its own reset, and the run flag cleared after it: should a start succeed
        // against expectation, the loop still ends and the test fails instead of hanging.
        engine_fresh();
        E().keep_running = false;
        write_file(status, shown);
        write_file(json, doc);
        // The running instance: its XRF port taken.
        Udp running("127.0.0.1", xrf);
        // The port is held in all three cases and freed at the end of each pass. Codes 2 and 3 are
        // expected all the same, which shows that the configuration and the gateway list are
        // judged before the sockets are opened.
        ASSERT_TRUE(running.ok());
        // Added to the case's own overrides, which is why the table and the loop variable are not
        // const.
        c.over["STATUS_JSON"] = json;
        EXPECT_EQ(run({"talvex", write_config(c.over)}), c.code) << log.dump();
        EXPECT_EQ(read_file(status), shown);
        EXPECT_EQ(read_file(json), doc);
        // access returns 0 for a file that exists, so anything else means that no half-made
        // replacement was left beside the real file.
        EXPECT_NE(access((status + ".tmp").c_str(), F_OK), 0);
        EXPECT_NE(access((json + ".tmp").c_str(), F_OK), 0);
        EXPECT_FALSE(log.has("status file")) << log.dump();
    }
}

// A socket that cannot be bound: its own message as it always read, then a line naming the key
// to change, the address and port and the reason in words; that talvex does not start, no "Closed"
// line, every socket closed again.
TEST_F(MainTest, BindFailuresNameTheKeyTheAddressAndTheReason) {
    enum Which { XRF, REF, DCS, RPTR };
    // The last two fields are printf formats. message takes the port and then the reason,
    // explanation takes the port alone and has its reason spelled out, so the table also fixes the
    // wording of the system's text.
    struct Case {
        const char *what;
        const char *squat_ip;  // a socket there takes the port first; nullptr: none
        Which which;
        const char *ip;   // MY_TALVEX_IP
        const char *ip6;  // MY_TALVEX_IP6; "" unset
        const char *message;      // with the port and errno
        const char *explanation;  // with the port
    };
    const Case cases[] = {
        {"XRF port taken", "127.0.0.1", XRF, "127.0.0.1", "", "Failed to bind gateway socket on port %d: %s\n",
         "RMT_XRF_PORT: cannot bind 127.0.0.1:%d: Address already in use\n"},
        {"REF port taken", "127.0.0.1", REF, "127.0.0.1", "",
         "Failed to bind gateway socket on port %d for REF: %s\n",
         "RMT_REF_PORT: cannot bind 127.0.0.1:%d: Address already in use\n"},
        {"DCS port taken", "127.0.0.1", DCS, "127.0.0.1", "",
         "Failed to bind gateway socket on port %d for DCS: %s\n",
         "RMT_DCS_PORT: cannot bind 127.0.0.1:%d: Address already in use\n"},
        {"local gateway port taken", "127.0.0.1", RPTR, "127.0.0.1", "",
         "Failed to bind repeater socket on port %d: %s\n",
         "MY_TALVEX_PORT: cannot bind 127.0.0.1:%d: Address already in use\n"},
        {"IPv4 address not on this machine", nullptr, XRF, "192.0.2.1", "",
         "Failed to bind gateway socket on port %d: %s\n",
         "MY_TALVEX_IP: cannot bind 192.0.2.1:%d: Cannot assign requested address\n"},
        {"XRF port taken on IPv6", "::1", XRF, "127.0.0.1", "::1",
         "Failed to bind IPv6 gateway socket on port %d for XRF: %s\n",
         "RMT_XRF_PORT: cannot bind [::1]:%d: Address already in use\n"},
        {"REF port taken on IPv6", "::1", REF, "127.0.0.1", "::1",
         "Failed to bind IPv6 gateway socket on port %d for REF: %s\n",
         "RMT_REF_PORT: cannot bind [::1]:%d: Address already in use\n"},
        {"DCS port taken on IPv6", "::1", DCS, "127.0.0.1", "::1",
         "Failed to bind IPv6 gateway socket on port %d for DCS: %s\n",
         "RMT_DCS_PORT: cannot bind [::1]:%d: Address already in use\n"},
        {"IPv6 address not on this machine", nullptr, XRF, "127.0.0.1", "fd00:dead::1",
         "Failed to bind IPv6 gateway socket on port %d for XRF: %s\n",
         "MY_TALVEX_IP6: cannot bind [fd00:dead::1]:%d: Cannot assign requested address\n"},
    };
    // Port 0 lets the kernel pick a free port, so this fails only for want of a usable ::1 and
    // takes none of the ports under test.
    Udp probe("::1", 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.ip6[0] && !probe.ok()) {
            std::printf("skipped: no IPv6 loopback address on this machine\n");
            // Passes over this case alone; GTEST_SKIP would leave the whole test and drop the
            // cases that follow.
            continue;
        }
        engine_fresh();
        E().keep_running = false;
        // Without this, the search below could find a line logged by an earlier case.
        log.clear();
        // The two cases with a missing address use XRF, whose socket is the one expected to be
        // reported for them.
        const int port = c.which == XRF ? xrf : c.which == REF ? ref : c.which == DCS ? dcs : rptr;
        std::unique_ptr<Udp> squatter;
        if (c.squat_ip) {
            squatter = std::make_unique<Udp>(c.squat_ip, port);
            ASSERT_TRUE(squatter->ok());
        }
        std::map<std::string, std::string> over = {{"MY_TALVEX_IP", c.ip}};
        if (c.ip6[0]) over["MY_TALVEX_IP6"] = c.ip6;
        EXPECT_EQ(run({"talvex", write_config(over)}), 4);
        char message[200], explanation[200];
        // A squatter means EADDRINUSE, none means EADDRNOTAVAIL. With port 40000 taken, the first
        // case expects "Failed to bind gateway socket on port 40000: Address already in use".
        snprintf(message, sizeof message, c.message, port, std::strerror(c.squat_ip ? EADDRINUSE : EADDRNOTAVAIL));
        snprintf(explanation, sizeof explanation, c.explanation, port);
        const auto lines = log.lines();
        const auto at = std::find(lines.begin(), lines.end(), std::string(message));
        ASSERT_NE(at, lines.end()) << log.dump();
        // The message could be the last line; this check comes before at + 1 is read.
        ASSERT_NE(at + 1, lines.end());
        EXPECT_EQ(*(at + 1), explanation);
        EXPECT_TRUE(log.has("Sockets could not be opened (see the line above): talvex does not start\n"));
        EXPECT_FALSE(log.has("Closed"));
        EXPECT_EQ(lines.back(), "talvex exiting\n");
        const Engine &e = E();
        // These are the seven sockets a run with IPv6 closes, and -1 marks one that is not open.
        // They are checked in the IPv4 cases too, where the IPv6 ones must have stayed at -1.
        for (int s :
             {link_sock(link_proto::xrf, 0), link_sock(link_proto::ref, 0), link_sock(link_proto::dcs, 0), e.rptr_sock,
              link_sock(link_proto::xrf, 1), link_sock(link_proto::ref, 1), link_sock(link_proto::dcs, 1)})
            EXPECT_EQ(s, -1);
    }
}

TEST_F(MainTest, WithMyTalvexIp6TheLinkPortsAreOpenedOnItToo) {
    Udp probe("::1", 0);
    if (!probe.ok()) GTEST_SKIP() << "no IPv6 loopback address on this machine";
    EXPECT_EQ(run({"talvex", write_config({{"MY_TALVEX_IP6", "::1"}})}), 0);
    const auto lines = log.lines();
    // Seven "Closed" lines and the exit line. MY_TALVEX_PORT appears once, as the local gateway
    // socket has no IPv6 counterpart.
    const std::vector<std::string> tail(lines.end() - 8, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "Closed RMT_XRF_PORT\n",
                        "Closed RMT_REF_PORT\n",
                        "Closed RMT_DCS_PORT\n",
                        "Closed MY_TALVEX_PORT\n",
                        "Closed RMT_XRF_PORT on IPv6\n",
                        "Closed RMT_REF_PORT on IPv6\n",
                        "Closed RMT_DCS_PORT on IPv6\n",
                        "talvex exiting\n",
                    }));
}

TEST_F(MainTest, CleanRunOpensLogFileAndClosesTheFourSockets) {
    const std::string logfile = dir + "/talvex.log";
    EXPECT_EQ(run({"talvex", write_config(), logfile}), 0);
    const auto lines = log.lines();
    // With the run flag cleared in SetUp, the "Leaving" line follows the "initialized" line
    // directly, with nothing logged by the loop in between.
    const std::vector<std::string> tail(lines.end() - 7, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "talvex 2.78 initialized...entering processing loop\n",
                        "Leaving processing loop...\n",
                        "Closed RMT_XRF_PORT\n",
                        "Closed RMT_REF_PORT\n",
                        "Closed RMT_DCS_PORT\n",
                        "Closed MY_TALVEX_PORT\n",
                        "talvex exiting\n",
                    }));
    // The file holds exactly what the sinks saw.
    log_close_file();
    // raw() keeps the time stamps that lines() leaves out, so the comparison covers the file byte
    // for byte. It also requires the file to be open before the first line is logged.
    std::string all;
    for (const auto &l : log.raw()) all += l;
    EXPECT_EQ(read_file(logfile), all);
}

// Room for what arrives while the engine waits for a CPU: as much as asked for, or what the
// kernel allows (net.core.rmem_max without the right to exceed it), and then a line that says so.
TEST_F(MainTest, SocketsAskForLargeReceiveBuffers) {
    configure([&](config &c) {
        c.MY_TALVEX_IP = config_address("127.0.0.1");
        c.RMT_XRF_PORT = xrf;
        c.RMT_REF_PORT = ref;
        c.RMT_DCS_PORT = dcs;  // the default port may be another test's at the same time
        c.MY_TALVEX_PORT = rptr;
    });
    ASSERT_TRUE(open_sockets()) << log.dump();
    const Engine &e = E();
    // strtol stops at the newline after the number and gives 0 for text without one, which the
    // next line turns into a failure.
    const long rmem_max = std::strtol(read_file("/proc/sys/net/core/rmem_max").c_str(), nullptr, 10);
    ASSERT_GT(rmem_max, 0);
    const struct {
        int sock;
        const char *name;
    } socks[] = {{link_sock(link_proto::xrf, 0), "RMT_XRF_PORT"},
                 {link_sock(link_proto::ref, 0), "RMT_REF_PORT"},
                 {e.rptr_sock, "MY_TALVEX_PORT"}};
    for (const auto &s : socks) {
        SCOPED_TRACE(s.name);
        int reported = 0;
        socklen_t len = sizeof reported;
        ASSERT_EQ(getsockopt(s.sock, SOL_SOCKET, SO_RCVBUF, &reported, &len), 0);
        const long granted = reported / 2;  // the kernel reports its bookkeeping with it
        // If 1000000 bytes were asked for and rmem_max were 212992, at least 212992 must be
        // granted. More is accepted, because a process with the right to exceed the limit can get
        // the full amount.
        EXPECT_GE(granted, std::min<long>(RECEIVE_BUFFER_BYTES, rmem_max));
        const std::string notice = std::string("Receive buffer on ") + s.name + " is " + std::to_string(granted) +
                                   " bytes, less than the " + std::to_string(RECEIVE_BUFFER_BYTES) +
                                   " asked for (net.core.rmem_max)\n";
        // A buffer granted in full must give no notice, a smaller one exactly one. The notice
        // carries the key's name, so each socket is counted for itself.
        EXPECT_EQ(log.count(notice), granted < RECEIVE_BUFFER_BYTES ? 1 : 0) << log.dump();
    }
    // No shutdown runs in this test, so the sockets it opened are closed here.
    close_sockets();
}

// The INFO line comes first of all, so the log file is tried before the configuration is read. The
// missing folders are not created, and the run still ends with 0.
TEST_F(MainTest, LogFileInMissingFolderGivesInfoLineAndRunsOn) {
    const std::string logfile = dir + "/no/such/folder/talvex.log";
    EXPECT_EQ(run({"talvex", write_config(), logfile}), 0);
    EXPECT_EQ(log.lines().front(),
              "INFO: log file " + logfile + " could not be opened/created: No such file or directory\n");
    EXPECT_TRUE(log.has("initialized...entering processing loop"));
}

// The program name is not counted: three arguments after it still give a normal run with the
// configuration, but the log path is ignored and no file is created there.
TEST_F(MainTest, OnlyExactlyTwoArgumentsOpenALogFile) {
    const std::string logfile = dir + "/talvex.log";
    EXPECT_EQ(run({"talvex", write_config(), logfile, "extra"}), 0);
    EXPECT_FALSE(log_file_open());
    EXPECT_NE(access(logfile.c_str(), F_OK), 0);
}

TEST(Traceit, StampPercentSignAndLongLines) {
    // The expected stamp is in UTC, so the time zone of the machine must not shift it.
    setenv("TZ", "UTC", 1);
    tzset();
    // 14 December 2026, 09:05:07 UTC
    FakeClock::install(1797239107);
    LogCapture log;
    // The percent sign comes in as an argument; if the finished text were used as a format once
    // more, it would be garbled.
    log_line("%s", "100% sure\n");
    const std::string longtext(2000, 'x');
    log_line("%s\n", longtext.c_str());
    // Done before the assertions, since a failing ASSERT leaves the test at once and would keep
    // the fake clock in place for later tests.
    FakeClock::uninstall();
    const auto raw = log.raw();
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_EQ(raw[0], "121426 at 09:05:07:100% sure\n");
    // The stamp "121426 at 09:05:07:" takes 19 characters, which leaves 1092 - 19 = 1073 of the
    // 2000 x. The rest is cut off, and the line's newline with it.
    EXPECT_EQ(raw[1].size(), 1092u);
    EXPECT_EQ(raw[1], "121426 at 09:05:07:" + std::string(1092 - 19, 'x'));
}

class ShutdownTest : public EngineFixture {};

// Module A over XRF, module B over REF (pending), one dongle of each kind.
TEST_F(ShutdownTest, UnlinksEveryLinkAndDisconnectsRefDongles) {
    // Each remote end has its own loopback address, so it can use the same port number as the
    // others without a clash, and what it receives was meant for it alone.
    Udp xrf_remote("127.0.0.2", xrf_port);
    Udp ref_remote("127.0.0.3", ref_port);
    Udp dongle_p("127.0.0.4");
    Udp dongle_x("127.0.0.5");
    set_link(0, "XRF123", "127.0.0.2", xrf_port, 'C', true);
    set_link(1, "REF001", "127.0.0.3", ref_port, 'A', false);
    add_dongle("127.0.0.4", dongle_p.port(), "DP1ABC", dongle_kind::ref);
    add_dongle("127.0.0.5", dongle_x.port(), "DX1ABC", dongle_kind::xrf);

    // Called directly, without a processing loop. The four sockets above stay open past it, so the
    // packets it sent wait there to be read.
    engine_shutdown();

    const auto unlinks = xrf_remote.drain();
    ASSERT_EQ(unlinks.size(), 5u);
    // The length is given because the packet ends in a zero byte: the callsign padded to 8
    // characters, the module letter, a space and the zero make 11. The same packet is expected
    // five times.
    for (const Bytes &b : unlinks) EXPECT_EQ(b, bytes_of("TE1ST   A \0", 11));
    const Bytes disconnect = {0x05, 0x00, 0x18, 0x00, 0x00};
    // A link still pending is disconnected like an established one. The REF remote and the REF
    // dongle each get these five bytes once; the XRF dongle gets no packet and is only dropped
    // from dongle_users.
    EXPECT_EQ(ref_remote.drain(), std::vector<Bytes>{disconnect});
    EXPECT_EQ(dongle_p.drain(), std::vector<Bytes>{disconnect});
    EXPECT_TRUE(dongle_x.drain().empty());

    const links_state &e = L();
    EXPECT_TRUE(e.dongle_users.empty());
    // Covers the records that were never linked as well: an empty call and blank modules are the
    // state of a free record.
    for (const link_record &r : all_links()) {
        EXPECT_EQ(r.remote_call[0], '\0');
        EXPECT_EQ(r.remote_module, ' ');
        EXPECT_EQ(r.local_module, ' ');
    }
    EXPECT_EQ(status_text(), "");
    const auto lines = log.lines();
    // Guards the end() - 5 below, which would point before the first line of a shorter log.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end()),
              (std::vector<std::string>{"Closed RMT_XRF_PORT\n", "Closed RMT_REF_PORT\n", "Closed RMT_DCS_PORT\n",
                                        "Closed MY_TALVEX_PORT\n", "talvex exiting\n"}));
}

// The handler is called as a plain function, so no signal is delivered to the test program. SIGHUP
// goes first, while the flag is still true, as only then can it show that the flag was left alone.
TEST(Signals, TermAndIntClearTheRunFlagOthersDoNot) {
    engine_fresh();
    on_stop_signal(SIGHUP);
    EXPECT_TRUE(E().keep_running.load());
    on_stop_signal(SIGTERM);
    EXPECT_FALSE(E().keep_running.load());
    // SIGTERM has cleared the flag; without this reset the check after SIGINT would pass even if
    // the handler ignored that signal.
    engine_fresh();
    on_stop_signal(SIGINT);
    EXPECT_FALSE(E().keep_running.load());
}

}  // namespace
