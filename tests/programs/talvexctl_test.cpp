// SPDX-License-Identifier: GPL-2.0-or-later
// talvexctl against the console program: what it prints and its exit codes for each
// command, its usage errors, and "no engine" before start-up, at a wrong path and after
// the end; the gateway list's file followed while the program runs.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "child_process.h"
#include "fixture.h"
#include "frame_helpers.h"

namespace {

// Runs the control tool as a child process against a console program living in a temporary
// directory, and compares its exit codes and printed text. The fixture writes the gateway list and
// the configuration; a test that needs the program then calls start(), and ctl() runs one command
// to its end. The codes expected are 0 for done, 1 for a usage error, 2 for a refused request and
// 3 for no engine. Commands within a test talk to the same running program, so later ones can
// depend on what earlier ones did.
const char *TALVEX = TALVEX_BINARY_DIR "/console/talvex";
const char *TALVEXCTL = TALVEX_BINARY_DIR "/console/talvexctl";

struct Result {
    // Holds -1 if the tool could not be started; no test expects that value, so such a run fails
    // its comparison.
    int code;
    std::string out;  // standard output and standard error together
};

class Talvexctl : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir("talvex_ctl");
        ASSERT_FALSE(dir.empty());
        xrf = free_port();
        socket_path = dir + "/control";
        write_file(dir + "/gwys.txt", "XRF123 127.0.0.2 " + std::to_string(xrf) + "\n");
        write_file(dir + "/talvex.cfg", config_text({{"CONTROL_SOCKET", socket_path}, {"STATUS_JSON", dir + "/s.json"}},
                                                    dir, xrf, free_port(), free_port(), free_port()));
    }
    void TearDown() override { remove_temp_dir(dir); }

    // Returns once the log reports the control socket ready, since a command sent earlier could
    // find no socket. It returns void because GoogleTest's ASSERT macros need that.
    void start() {
        ASSERT_TRUE(engine.start({TALVEX, dir + "/talvex.cfg"}));
        ASSERT_TRUE(engine.wait_for("Control socket " + socket_path + " ready\n")) << engine.output();
    }
    // Puts --socket and the fixture's path ahead of the arguments. Pass false for with_socket when
    // a test gives its own path or checks the bare command line.
    Result ctl(std::vector<std::string> args, bool with_socket = true) {
        std::vector<std::string> argv{TALVEXCTL};
        if (with_socket) argv.insert(argv.end(), {"--socket", socket_path});
        argv.insert(argv.end(), args.begin(), args.end());
        Child c;
        if (!c.start(argv, true)) return {-1, ""};
        // The output is taken after the child has ended, so the text compared is complete.
        const int code = c.finish();
        return {code, c.output()};
    }

    std::string dir, socket_path;
    int xrf = 0;
    // GoogleTest builds a new fixture object for each test, so no running program or link carries
    // over.
    Child engine;
};

TEST_F(Talvexctl, CommandsAndTheirExitCodes) {
    Udp remote("127.0.0.2", xrf);
    start();
    struct Row {
        std::vector<std::string> args;
        int code;
        const char *printed;
    };
    // The order matters: the first unlink of B needs the link made in row one, and the second
    // finds it gone. The refused links for C and D must leave that link alone.
    const Row rows[] = {
        {{"link", "B", "XRF123A"}, 0, "module B is linking to XRF123 A\n"},
        {{"link", "C", "XRF999A"}, 2, "talvexctl: unknown system XRF999: not in the gateway list\n"},
        {{"link", "D", "XRF123A"}, 2, "talvexctl: invalid module D: A, B or C\n"},
        {{"unlink", "B"}, 0, "module B unlinked from XRF123 A\n"},
        {{"unlink", "B"}, 0, "module B was not linked\n"},
        {{"reload"}, 0, "gateway list reloaded: 1 systems\n"},
        {{"dongles", "off"}, 0, "dongle connections are forbidden; 0 users removed\n"},
        {{"dongles", "on"}, 0, "dongle connections are allowed\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.args[0] + " " + (r.args.size() > 1 ? r.args[1] : ""));
        const Result got = ctl(r.args);
        EXPECT_EQ(got.code, r.code);
        EXPECT_EQ(got.out, r.printed);
    }
    // The remote heard the link and the unlink, as from the air (and maybe a keepalive between).
    std::vector<Bytes> heard;
    for (Bytes &b : remote.drain())
        if (b.size() == 11) heard.push_back(b);
    // Five link requests and five unlink requests make ten; the two refused links add none.
    ASSERT_EQ(heard.size(), 10u);
    EXPECT_EQ(heard[0], xrf_request("TE1ST   ", 'B', 'A'));
    // The length is given because the text ends in a zero byte, which counts as the eleventh.
    EXPECT_EQ(heard[9], bytes_of("TE1ST   B \0", 11));
    // The tool runs as a child under the test's own user, so getuid() here gives the uid the
    // program should log.
    EXPECT_TRUE(engine.wait_for("Control request from uid " + std::to_string(getuid()) + ": link B XRF123A\n"));

    // The status document is the one the status JSON file holds.
    const Result status = ctl({"status"});
    EXPECT_EQ(status.code, 0);
    const auto j = nlohmann::json::parse(status.out);
    EXPECT_EQ(j["owner"], "TE1ST");
    EXPECT_EQ(j["modules"].size(), 3u);
    EXPECT_EQ(nlohmann::json::parse(read_file(dir + "/s.json"))["owner"], "TE1ST");

    kill(engine.pid(), SIGTERM);
    EXPECT_EQ(engine.wait_exit(10000), 0);
    struct stat st;
    // The file must really be gone: with a dead socket left behind, the next command would report
    // a refused connection instead of a missing file.
    EXPECT_NE(lstat(socket_path.c_str(), &st), 0) << "the socket file is removed at the end";
    const Result after = ctl({"status"});
    EXPECT_EQ(after.code, 3);
    EXPECT_EQ(after.out, "talvexctl: no engine at " + socket_path + ": No such file or directory\n" + "talvexctl: start talvex, or name its CONTROL_SOCKET with --socket PATH if it is not this one\n");
}

// record arms a module and says so in one line; a name or module it cannot take arms nothing.
TEST_F(Talvexctl, RecordArmsAModuleAndStatusShowsIt) {
    start();
    struct Row {
        std::vector<std::string> args;
        int code;
        const char *printed;
    };
    // The first row gives the module in lower case and expects B in the answer. The next two are
    // refused with code 2, while a missing name is a usage error with code 1.
    const Row rows[] = {
        {{"record", "b", "voice/A"}, 0,
         "recording voice/A on module B: the next transmission there by an administrator, within 60 s\n"},
        {{"record", "C", "../linked"}, 2,
         "talvexctl: invalid name ../linked: only letters, digits and _, optionally after voice/\n"},
        {{"record", "D", "linked"}, 2, "talvexctl: invalid module D: A, B or C\n"},
        {{"record", "A"}, 1, "talvexctl: usage: talvexctl record MODULE NAME\n(talvexctl --help shows the usage)\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.args.size() > 2 ? r.args[2] : r.args[0]);
        const Result got = ctl(r.args);
        EXPECT_EQ(got.code, r.code);
        EXPECT_EQ(got.out, r.printed);
    }
    EXPECT_TRUE(engine.wait_for("Recording voice/A armed on mod B for 60 s\n")) << engine.output();
    // The document is const, so reading a key with operator[] cannot insert it; the null entries
    // checked below have to be present in the status.
    const auto j = nlohmann::json::parse(ctl({"status"}).out);
    // Modules are listed in the order A, B, C, so index 1 is B.
    EXPECT_EQ(j["modules"][1]["recording"]["name"], "voice/A");
    EXPECT_EQ(j["modules"][0]["recording"], nullptr);
    EXPECT_EQ(j["modules"][2]["recording"], nullptr) << "a refused name arms nothing";
}

TEST_F(Talvexctl, UsageErrorsNeedNoEngine) {
    struct Row {
        std::vector<std::string> args;
        int code;
        const char *printed;  // the first line
    };
    // "XRF001A extra" is passed as a single argument with a space inside, as no shell splits it.
    // Version and help are successes, so they expect 0.
    const Row rows[] = {
        {{}, 1, "talvexctl: no command given\n"},
        {{"frobnicate"}, 1, "talvexctl: unknown command frobnicate\n"},
        {{"link", "B"}, 1, "talvexctl: usage: talvexctl link MODULE TARGET\n"},
        {{"status", "now"}, 1, "talvexctl: usage: talvexctl status\n"},
        {{"dongles", "maybe"}, 1, "talvexctl: usage: talvexctl dongles on|off\n"},
        {{"link", "B", "XRF001A extra"}, 1, "talvexctl: \"XRF001A extra\" is not one word\n"},
        {{"--bogus", "status"}, 1, "talvexctl: unknown option --bogus\n"},
        {{"--socket"}, 1, "talvexctl: --socket wants a value\n"},
        {{"--version"}, 0, "talvexctl 1.0.0\n"},
        {{"--help"}, 0, "Usage: talvexctl [--socket PATH] COMMAND\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.args.empty() ? std::string("(none)") : r.args[0]);
        const Result got = ctl(r.args, false);
        EXPECT_EQ(got.code, r.code);
        // Keeps the first line with its newline. If there is no newline, npos + 1 wraps to 0 and
        // the result is empty, which matches no row.
        EXPECT_EQ(got.out.substr(0, got.out.find('\n') + 1), r.printed) << got.out;
    }
}

// Nothing listening, a stale socket file, a file that is no socket: all "no engine".
TEST_F(Talvexctl, NoEngineAtTheSocket) {
    const std::string plain = dir + "/plain";
    write_file(plain, "");
    struct Row {
        const char *what;
        std::string path;
        const char *why;
    };
    // On Linux, connecting to a path that exists but has no listening socket is refused, while a
    // missing path gives its own error; both must lead to code 3.
    const Row rows[] = {
        {"nothing there", dir + "/missing", "No such file or directory"},
        {"a plain file", plain, "Connection refused"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // The row's path is the only --socket given, because the fixture's own is switched off.
        const Result got = ctl({"--socket", r.path, "status"}, false);
        EXPECT_EQ(got.code, 3);
        EXPECT_EQ(got.out, "talvexctl: no engine at " + r.path + ": " + r.why + "\n" + "talvexctl: start talvex, or name its CONTROL_SOCKET with --socket PATH if it is not this one\n");
    }
}

// An entry appended while the program runs is there within a tick or two, without a
// command; a list removed leaves the loaded one in place.
TEST_F(Talvexctl, GatewayListFollowsItsFile) {
    Udp remote("127.0.0.3", xrf);
    start();
    {
        FILE *f = std::fopen((dir + "/gwys.txt").c_str(), "a");
        ASSERT_NE(f, nullptr);
        std::fputs(("XRF456 127.0.0.3 " + std::to_string(xrf) + "\n").c_str(), f);
        // Closing flushes the buffered line to the file, so the program can see it before the wait
        // below begins.
        std::fclose(f);
    }
    // Two gateways: the entry written by SetUp and the one just appended.
    ASSERT_TRUE(engine.wait_for(" changed, reloaded: 2 gateways\n")) << engine.output();
    EXPECT_EQ(ctl({"link", "A", "XRF456B"}).out, "module A is linking to XRF456 B\n");
    // One link command sends five requests, and nothing here answers them.
    EXPECT_EQ(remote.drain().size(), 5u);

    // This is the system call that deletes the list file, not the tool's unlink command used
    // further down.
    unlink((dir + "/gwys.txt").c_str());
    ASSERT_TRUE(engine.wait_for("could not be read, keeping the 2 gateways loaded before\n")) << engine.output();
    EXPECT_EQ(ctl({"unlink", "A"}).code, 0);
    // XRF456 was only ever in the appended line, so linking to it now shows that the loaded list
    // outlived its file.
    EXPECT_EQ(ctl({"link", "C", "XRF456A"}).out, "module C is linking to XRF456 A\n");
    const Result reload = ctl({"reload"});
    // An explicit reload reports the unreadable file as a refusal, though the program keeps
    // running with its two entries.
    EXPECT_EQ(reload.code, 2);
    EXPECT_EQ(reload.out, "talvexctl: gateway list " + dir + "/gwys.txt could not be read; the 2 systems loaded "
                                                             "before are kept\n");
    kill(engine.pid(), SIGTERM);
    EXPECT_EQ(engine.wait_exit(10000), 0);
}

}  // namespace
