// SPDX-License-Identifier: GPL-2.0-or-later
// The console program end to end: started on a generated configuration, stopped
// with a signal; its exit codes, command-line options and log rotation.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "child_process.h"
#include "core/config.h"
#include "fixture.h"
#include "frame_helpers.h"
#include "local_side.h"

namespace {

const char *TALVEX = TALVEX_BINARY_DIR "/console/talvex";

bool contains(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir("talvex_console");
        ASSERT_FALSE(dir.empty());
        xrf = free_port();
        write_file(dir + "/talvex.cfg", config_text({}, dir, xrf, free_port(), free_port(), free_port()));
        write_file(dir + "/gwys.txt", "XRF123 127.0.0.2 " + std::to_string(xrf) + "\n");
    }
    void TearDown() override { remove_temp_dir(dir); }
    // Rewrites the configuration with some values changed.
    void configure(const std::map<std::string, std::string> &over) {
        write_file(dir + "/talvex.cfg", config_text(over, dir, xrf, free_port(), free_port(), free_port()));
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

// SIGTERM while announcements play on all three modules (and acknowledgements wait behind
// them): the usual shutdown at once, and its last line is the last line of all.
TEST_F(ConsoleTest, SigtermDuringAnnouncementsEndsWithTheShutdown) {
    const int rptr = free_port(), g2 = free_port();
    Udp gateway("127.0.0.1", g2);
    ASSERT_TRUE(gateway.ok());
    // An id announcement a minute long.
    std::string dv = "DVTOOL" + std::string(4, '\0');
    for (int i = -1; i < 3000; ++i) {
        const Bytes r = i < 0 ? dsvt_frame(DSVT_HEADER_LEN, 0x10, 0, 0, 0x80)
                              : dsvt_frame(DSVT_VOICE_LEN, 0x20, 0, 0, static_cast<uint8_t>(i % 21));
        dv += static_cast<char>(r.size());
        dv += '\0';
        dv.append(r.begin(), r.end());
    }
    write_file(dir + "/id.dat", dv);
    write_file(dir + "/talvex.cfg",
               config_text({{"ANNOUNCE", "Y"}, {"RPTR_ACK", "Y"}}, dir, xrf, free_port(), rptr, g2));
    Child c({TALVEX, dir + "/talvex.cfg", dir + "/talvex.log"});
    ASSERT_TRUE(c.wait_for("initialized...entering processing loop\n")) << c.output();

    uint8_t sid0 = 1;
    for (char m : {'A', 'B', 'C'}) {
        DstrHeader h;
        h.ur = "       I";
        h.module = m;
        h.sid[0] = sid0++;
        gateway.send(dstr_header(h), "127.0.0.1", rptr);
        gateway.send(dstr_voice(h.sid, 0x40), "127.0.0.1", rptr);
    }
    std::set<char> playing;
    while (playing.size() < 3) {
        const Bytes b = gateway.recv(10000);
        ASSERT_FALSE(b.empty()) << c.output();
        if (b.size() == DSVT_HEADER_LEN) playing.insert(static_cast<char>(b[DSVT_RPT2 + 7]));
    }

    kill(c.pid(), SIGTERM);
    EXPECT_EQ(c.wait_exit(60000), 0) << c.output();
    c.finish();
    const std::string out = c.output(), last = "talvex exiting\n";
    ASSERT_GT(out.size(), last.size());
    EXPECT_EQ(out.substr(out.size() - last.size()), last) << out;
    EXPECT_TRUE(contains(out, "Leaving processing loop...\n")) << out;
    EXPECT_EQ(read_file(dir + "/talvex.log"), out);
}

// Each way a start can fail ends with its own code after the usual lines and the
// orderly shutdown, so a service manager or a script can tell it from a clean stop.
struct FailedStart {
    const char *name;
    std::map<std::string, std::string> over;  // configuration changes; "config" names another file
    bool hold_xrf_port;
    int code;
    const char *line;
};

TEST_F(ConsoleTest, FailedStartsEndWithTheirOwnExitCode) {
    const FailedStart cases[] = {
        {"configuration missing", {{"config", "/missing.cfg"}}, false, 2, "Failed to process config file "},
        {"configuration without OWNER", {{"OWNER", "-"}}, false, 2, "Failed to process config file "},
        {"start-up link without its remote module", {{"LINK_AT_STARTUP", "AXRF123"}}, false, 2,
         "LINK_AT_STARTUP value [AXRF123] on line 22 invalid: the local module, a system of the gateway list and its "
         "module, such as BXRF001A\n"},
        {"gateway list missing", {{"GWYS", "/nonexistent/gwys.txt"}}, false, 3, "Failed to open file /nonexistent/gwys.txt\n"},
        {"XRF port in use", {}, true, 4, "Sockets could not be opened (see the line above): talvex does not start\n"},
    };
    for (const FailedStart &t : cases) {
        SCOPED_TRACE(t.name);
        std::map<std::string, std::string> over = t.over;
        std::string cfg = dir + "/talvex.cfg";
        if (over.count("config")) {
            cfg = dir + over["config"];
            over.erase("config");
        }
        configure(over);
        Udp holder("127.0.0.1", t.hold_xrf_port ? xrf : 0);
        ASSERT_TRUE(holder.ok());
        Child c({TALVEX, cfg});
        EXPECT_EQ(c.finish(), t.code) << c.output();
        EXPECT_TRUE(contains(c.output(), t.line)) << c.output();
        EXPECT_TRUE(contains(c.output(), "talvex exiting\n")) << c.output();
        EXPECT_FALSE(contains(c.output(), "initialized...entering processing loop")) << c.output();
    }
}

TEST_F(ConsoleTest, UnknownOptionIsAUsageError) {
    Child c({TALVEX, "--frobnicate", dir + "/talvex.cfg"}, true);
    EXPECT_EQ(c.finish(), 1);
    EXPECT_EQ(c.output(), "talvex: unknown option --frobnicate\n(talvex --help shows the usage)\n");
}

// --check reads the configuration and the gateway list with the usual lines and opens
// nothing: it passes while another program holds the engine's XRF port.
TEST_F(ConsoleTest, CheckValidatesWithoutOpeningASocket) {
    struct Case {
        const char *name;
        std::map<std::string, std::string> over;
        int code;
        const char *last_line;
        const char *fault = "";  // the line that names what is wrong
    };
    const char *REFUSED = "Failed to process config file ";
    const Case cases[] = {
        {"good", {}, 0, "Configuration " },
        {"key missing", {{"MAX_DONGLES", "-"}}, 2, REFUSED, "Key MAX_DONGLES missing\n"},
        // A line end in a value gives the key a second line.
        {"key repeated", {{"ONLY_ADMIN_LOGIN", "Y\nONLY_ADMIN_LOGIN=N"}}, 2, REFUSED,
         "Key ONLY_ADMIN_LOGIN repeated on line 6 (first on line 5)\n"},
        {"address too long", {{"MY_TALVEX_IP", "123.123.123.1234567"}}, 2, REFUSED,
         "MY_TALVEX_IP value [123.123.123.1234567] on line 9 invalid: not an IPv4 address such as 192.168.1.10\n"},
        {"no address", {{"TO_G2_EXTERNAL_IP", "not-an-address"}}, 2, REFUSED,
         "TO_G2_EXTERNAL_IP value [not-an-address] on line 11 invalid: not an IPv4 address such as 192.168.1.10\n"},
        {"dashboard on every address", {{"DASHBOARD", "0.0.0.0:8080"}}, 2, REFUSED,
         "DASHBOARD value [0.0.0.0:8080] on line 25 invalid: name the address to listen on, not 0.0.0.0\n"},
        {"start-up link", {{"LINK_AT_STARTUP", "BXRF123A"}}, 0, "Configuration "},
        {"start-up link without its local module", {{"LINK_AT_STARTUP", "XRF123A"}}, 2, REFUSED,
         "LINK_AT_STARTUP value [XRF123A] on line 22 invalid: the local module A, B or C first, such as BXRF001A\n"},
        {"start-up link from module D", {{"LINK_AT_STARTUP", "dxrf123a"}}, 2, REFUSED,
         "LINK_AT_STARTUP value [dxrf123a] on line 22 invalid: the local module A, B or C first, such as BXRF001A\n"},
        {"gateway list missing", {{"GWYS", "/nonexistent/gwys.txt"}}, 3, "Failed to open file /nonexistent/gwys.txt\n"},
        // The broker's keys together: nothing is connected to.
        {"MQTT usable", {{"MQTT_HOST", "127.0.0.1"}, {"MQTT_USERNAME", "u"}, {"MQTT_PASSWORD", "pw1"}}, 0, "Configuration "},
        {"MQTT password without a user", {{"MQTT_HOST", "127.0.0.1"}, {"MQTT_PASSWORD", "pw1"}}, 2, REFUSED,
         "MQTT_PASSWORD is set without MQTT_USERNAME\n"},
        {"MQTT CA file missing", {{"MQTT_HOST", "127.0.0.1"}, {"MQTT_CAFILE", "/nonexistent/ca.crt"}}, 2, REFUSED,
         "MQTT_CAFILE /nonexistent/ca.crt cannot be read: No such file or directory\n"},
    };
    Udp holder("127.0.0.1", xrf);
    ASSERT_TRUE(holder.ok());
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        configure(t.over);
        Child c({TALVEX, "--check", dir + "/talvex.cfg"});
        EXPECT_EQ(c.finish(), t.code) << c.output();
        EXPECT_TRUE(contains(c.output(), "Reading file " + dir + "/talvex.cfg\n")) << c.output();
        EXPECT_TRUE(contains(c.output(), t.last_line)) << c.output();
        EXPECT_TRUE(contains(c.output(), t.fault)) << c.output();
        if (t.code == 0) {
            EXPECT_TRUE(contains(c.output(), "Configuration " + dir + "/talvex.cfg and gateway list " + dir +
                                                 "/gwys.txt are usable\n"))
                << c.output();
        }
        EXPECT_FALSE(contains(c.output(), "Failed to bind")) << c.output();
        EXPECT_FALSE(contains(c.output(), "pw1")) << c.output();
        EXPECT_FALSE(contains(c.output(), "MQTT: ")) << "no client runs: " << c.output();
        EXPECT_FALSE(contains(c.output(), "talvex exiting")) << c.output();
        // Nothing was written: no status file.
        EXPECT_NE(access((dir + "/status.txt").c_str(), F_OK), 0);
    }
    Child bare({TALVEX, "--check"}, true);
    EXPECT_EQ(bare.finish(), 1) << bare.output();
    Child two({TALVEX, "--check", dir + "/talvex.cfg", dir + "/talvex.log"}, true);
    EXPECT_EQ(two.finish(), 1) << two.output();
}

// --check tells the truth: every line of the gateway list it refuses and every value that
// cannot work as meant is a warning with its file or key, its line and why, and the last line
// counts them. The exit code stays 0: the site would start.
TEST_F(ConsoleTest, CheckNamesAndCountsEveryWarning) {
    const std::string port = std::to_string(xrf);
    write_file(dir + "/gwys.txt", "XRF123 127.0.0.2 " + port +
                                      "\n"
                                      "X1 127.0.0.3 " + port +
                                      "\n"
                                      "XRF124 127.0.0.4\n"
                                      "XRF125 127.0.0.5 70000\n"
                                      "XRF126 0.0.0.0 " + port +
                                      "\n"
                                      "xrf123 127.0.0.6 " + port + "\n");
    configure({{"HOME_B", "XRF999A"},
               {"MQTT_USERNAME", "u"},
               {"PREFER_IPV6", "Y"},
               {"STATUS_JSON", dir + "/no/such/status.json"},
               {"ANNOUNCE_DIR", dir + "/missing"},
               {"MAX_DONGLES", "-1"}});
    Child c({TALVEX, "--check", dir + "/talvex.cfg"});
    EXPECT_EQ(c.finish(), 0) << c.output();
    const std::string gwys = dir + "/gwys.txt", cfg = dir + "/talvex.cfg";
    const std::string want[] = {
        // The five kinds of gateway line that cannot be taken.
        "Line 2 of " + gwys + ": call [X1] is not 3 to 8 characters, ignored\n",
        "Line 3 of " + gwys + ": call [XRF124  ] has no port, ignored\n",
        "Line 4 of " + gwys + ": call [XRF125  ] has port [70000], ignored: a port is a number from 1 to 65535\n",
        "Line 5 of " + gwys + ": call [XRF126  ] has host 0.0.0.0, which no system answers on, ignored\n",
        "Line 6 of " + gwys + ": call [XRF123  ] is listed already on line 1, ignored\n",
        // Values that read well but cannot work.
        cfg + ":25: warning: HOME_B names XRF999A, a system the gateway list " + gwys +
            " lacks: the module cannot go home to it\n",
        cfg + ":26: warning: MQTT_USERNAME is set but MQTT_HOST is not: nothing is published, so it has no effect\n",
        cfg + ":27: warning: PREFER_IPV6 is Y but MY_TALVEX_IP6 is not set: every link stays on IPv4\n",
        cfg + ":19: warning: ANNOUNCE_DIR " + dir + "/missing: No such file or directory (no announcement can be played)\n",
        cfg + ":28: warning: STATUS_JSON " + dir + "/no/such/status.json: its folder " + dir +
            "/no/such: No such file or directory (the file cannot be written)\n",
        cfg + ":23: warning: MAX_DONGLES is below 0: no limit on dongle users\n",
        "Configuration " + cfg + " and gateway list " + gwys + " are usable: 0 errors, 11 warnings\n",
    };
    for (const std::string &w : want) EXPECT_TRUE(contains(c.output(), w)) << "missing: " << w << "\n" << c.output();
    EXPECT_FALSE(contains(c.output(), " are usable\n")) << c.output();
}

// Every program answers --help and --version on standard output with exit code 0,
// without a display, and takes an unknown option as a usage error.
// --print-config: the values as talvex takes them, for the site's scripts; nothing else on
// standard output, and a refused file says why on standard error alone.
TEST_F(ConsoleTest, PrintConfigGivesTheValuesAsJson) {
    struct Case {
        const char *name;
        std::map<std::string, std::string> over;
        int code;
        std::map<std::string, std::string> values;  // key: the JSON text of its value
        const char *problem = "";                   // on standard error
    };
    const Case cases[] = {
        {"remarks after values",
         {{"RMT_REF_PORT", "20002   # REF"}, {"ECHO", "N\t# none"}, {"HOME_A", "xrf001a # home"}},
         0,
         {{"RMT_REF_PORT", "20002"}, {"ECHO", "false"}, {"HOME_A", "\"XRF001A\""}, {"OWNER", "\"TE1ST\""},
          {"ANNOUNCE_TIME", "[]"}, {"AIR_BUFFER_MS", "300"},
          {"ADMIN", "[\n    \"TE1ST\"\n  ]"}, {"MQTT_PORT", "1883"}}},
        {"addresses as written", {{"MY_TALVEX_IP6", "fd00:7a1::1"}, {"TO_G2_EXTERNAL_IP", "127.0.0.2"}}, 0,
         {{"MY_TALVEX_IP", "\"127.0.0.1\""}, {"TO_G2_EXTERNAL_IP", "\"127.0.0.2\""}, {"MY_TALVEX_IP6", "\"fd00:7a1::1\""}}},
        {"no IPv6 address", {}, 0, {{"MY_TALVEX_IP6", "\"\""}}},
        {"a secret is not shown", {{"MQTT_HOST", "127.0.0.1"}, {"MQTT_USERNAME", "u"}, {"MQTT_PASSWORD", "pw1"}}, 0,
         {{"MQTT_PASSWORD", "\"(hidden)\""}, {"MQTT_USERNAME", "\"u\""}}},
        {"refused", {{"RMT_XRF_PORT", "70000"}}, 2, {},
         "RMT_XRF_PORT value [70000] on line 7 invalid: a port is 1 to 65535\n"},
        {"key missing", {{"MAX_DONGLES", "-"}}, 2, {}, "Key MAX_DONGLES missing\n"},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        configure(t.over);
        // Standard output alone when usable, to see it holds nothing but the JSON.
        Child c({TALVEX, "--print-config", dir + "/talvex.cfg"}, t.code != 0);
        EXPECT_EQ(c.finish(), t.code) << c.output();
        const std::string out = c.output();
        if (t.code != 0) {
            EXPECT_TRUE(contains(out, t.problem)) << out;
            EXPECT_FALSE(contains(out, "{")) << out;
            EXPECT_FALSE(contains(out, "OWNER=[")) << "no echo of the values taken\n" << out;
            continue;
        }
        EXPECT_EQ(out.rfind("{\n", 0), 0u) << out;
        EXPECT_FALSE(contains(out, "pw1")) << out;
        // Every key talvex reads, for a script that wants any of them (the token file's
        // contents aside, which are a secret).
        for (size_t k = 0; k < CONFIG_KEY_COUNT; ++k)
            EXPECT_TRUE(contains(out, "\"" + std::string(CONFIG_KEYS[k].name) + "\": ")) << CONFIG_KEYS[k].name;
        for (const auto &v : t.values)
            EXPECT_TRUE(contains(out, "\"" + v.first + "\": " + v.second)) << v.first << " in\n" << out;
    }
    Child usage({TALVEX, "--print-config"}, true);
    EXPECT_EQ(usage.finish(), 1);
    EXPECT_TRUE(contains(usage.output(), "--print-config wants the configuration file")) << usage.output();
}

// --print-gwys: the entries of a gateway list as talvex takes them, for the host-list
// updater; the lines refused by number in the JSON and why on standard error.
TEST_F(ConsoleTest, PrintGwysGivesTheEntriesAsJson) {
    struct Case {
        const char *name;
        const char *list;  // nullptr: no such file
        int code;
        std::vector<std::string> out;  // in order
    };
    const Case cases[] = {
        {"remarks and IPv6", "# ours\nref001 192.0.2.1 20002   # a remark\nXRF901 2001:db8::1 30001\n", 0,
         {"\"call\": \"REF001\"", "\"host\": \"192.0.2.1\"", "\"port\": 20002", "\"call\": \"XRF901\"",
          "\"host\": \"2001:db8::1\"", "\"refused\": []"}},
        {"lines refused", "XRF900 192.0.2.9 30001\nXRF902 :: 30001\nxrf900 10.0.0.1 30001\n", 2,
         {"\"call\": \"XRF900\"", "\"refused\": [\n    2,\n    3\n  ]",
          "Line 2 of " + std::string("LIST") + ": call [XRF902  ] has host ::, which no system answers on, ignored\n",
          "Line 3 of LIST: call [XRF900  ] is listed already on line 1, ignored\n"}},
        {"no such file", nullptr, 3, {"talvex: cannot read LIST: No such file or directory\n"}},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        const std::string path = dir + "/gwys.local";
        unlink(path.c_str());
        if (t.list) write_file(path, t.list);
        Child c({TALVEX, "--print-gwys", path}, true);
        EXPECT_EQ(c.finish(), t.code) << c.output();
        const std::string out = c.output();
        size_t at = 0;
        for (std::string want : t.out) {
            for (size_t p; (p = want.find("LIST")) != std::string::npos;) want.replace(p, 4, path);
            const size_t found = out.find(want, at);
            EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << want << "\n" << out;
            if (found != std::string::npos) at = found + want.size();
        }
    }
    Child usage({TALVEX, "--print-gwys"}, true);
    EXPECT_EQ(usage.finish(), 1);
    EXPECT_TRUE(contains(usage.output(), "--print-gwys wants the gateway list file")) << usage.output();
}

TEST(ProgramOptions, HelpVersionAndUnknownOption) {
    struct Program {
        const char *name;
        std::string path;
        const char *usage_start;
        bool checks_options_without_display;
        bool link_program;
    };
    const Program programs[] = {
        {"talvex", TALVEX, "Usage: talvex CONFIG [LOGFILE]\n", true, true},
        {"talvex_gui", TALVEX_BINARY_DIR "/gui/talvex_gui", "Usage: talvex_gui ", false, true},
        {"g2sim", TALVEX_BINARY_DIR "/tools/g2sim", "g2sim - ", true, false},
        {"addrwatchd", TALVEX_BINARY_DIR "/watchdog/addrwatchd", "Usage: addrwatchd SETTINGS_FILE\n", true, false},
        {"addrwatch", TALVEX_BINARY_DIR "/watchdog/addrwatch", "Usage: addrwatch SETTINGS_FILE\n", true, false},
    };
    for (const Program &p : programs) {
        SCOPED_TRACE(p.name);
        if (access(p.path.c_str(), X_OK) != 0) continue;  // the window program is optional
        Child help({p.path, "--help"});
        EXPECT_EQ(help.finish(), 0);
        EXPECT_EQ(help.output().rfind(p.usage_start, 0), 0u) << help.output();
        Child version({p.path, "--version"});
        EXPECT_EQ(version.finish(), 0);
        // The link programs say what the engine calls itself towards peers, too.
        const std::string speaks = p.link_program ? std::string(" (package); speaks as talvex ") + ENGINE_VERSION +
                                                        " to peers (protocol version in status replies and the DCS connect)"
                                                  : "";
        EXPECT_EQ(version.output(), std::string(p.name) + " " TALVEX_PROJECT_VERSION + speaks + "\n");
        if (p.checks_options_without_display) {
            Child unknown({p.path, "--no-such-option"}, true);
            EXPECT_EQ(unknown.finish(), 1);
            EXPECT_TRUE(contains(unknown.output(), "--no-such-option")) << unknown.output();
        }
    }
}

// A log rotation: the file is moved away, SIGHUP, and the following lines go to a new
// file at the old path while the link stays up.
TEST_F(ConsoleTest, SighupReopensTheLogFileAndKeepsTheLink) {
    Udp remote("127.0.0.2", xrf);
    ASSERT_TRUE(remote.ok());
    configure({{"LINK_AT_STARTUP", "AXRF123C"}});
    const std::string log = dir + "/talvex.log", rotated = dir + "/talvex.log.1";
    Child c({TALVEX, dir + "/talvex.cfg", log});

    Bytes request = remote.recv(5000);
    ASSERT_EQ(request, xrf_request("TE1ST   ", 'A', 'C')) << c.output();
    remote.send(xrf_reply("TE1ST   ", 'A', 'C', "ACK"), "127.0.0.1", xrf);
    ASSERT_TRUE(c.wait_for("Connected from: [XRF123  ] C\n")) << c.output();
    remote.drain();

    ASSERT_EQ(rename(log.c_str(), rotated.c_str()), 0);
    kill(c.pid(), SIGHUP);
    ASSERT_TRUE(c.wait_for("INFO: log file " + log + " reopened\n")) << c.output();

    // Still running, still linked: nothing went to the remote, the status file names it.
    EXPECT_EQ(c.wait_exit(100), -1);
    for (const Bytes &b : remote.drain(300)) EXPECT_NE(b.size(), 11u) << "an unlink or a new request went out";
    EXPECT_TRUE(contains(read_file(dir + "/status.txt"), "XRF123")) << read_file(dir + "/status.txt");

    kill(c.pid(), SIGTERM);
    EXPECT_EQ(c.wait_exit(), 0);
    c.wait_for("talvex exiting\n", 1000);
    int unlinks = 0;
    for (const Bytes &b : remote.drain())
        if (b == xrf_request("TE1ST   ", 'A', ' ')) ++unlinks;
    EXPECT_EQ(unlinks, 5);

    // The old file ends before the reopening; the new one holds everything after it.
    const std::string before = read_file(rotated), after = read_file(log);
    EXPECT_TRUE(contains(before, "Connected from: [XRF123  ] C\n")) << before;
    EXPECT_FALSE(contains(before, "reopened")) << before;
    EXPECT_EQ(after.find(":INFO: log file " + log + " reopened\n"), 18u) << after;
    EXPECT_TRUE(contains(after, "Leaving processing loop...\n")) << after;
    EXPECT_TRUE(contains(after, "talvex exiting\n")) << after;
    EXPECT_EQ(before + after, c.output());
}

}  // namespace
