// SPDX-License-Identifier: GPL-2.0-or-later
// addrwatchd as a child process against a fake DNS server on loopback: the
// example settings and scripts, a change of address (of an A or an AAAA record),
// failed queries, a script that cannot start, the signals that end it, and its
// command line.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "child_process.h"
#include "fake_dns.h"
#include "watch_helpers.h"
#include "time_factor.h"

namespace {

// Runs the daemon as a child process and judges it by its printed lines, its exit status and the
// log its scripts write. The tests that watch an address put settings and log in a TempDir, point
// the daemon at a FakeDns, and change the server's answer or mode to drive the next step. Reading
// the output moves forward only, so the waits must stand in the order the daemon prints its lines.
// Scripts run on their own and may write late, which is why the log is often polled before it is
// compared.
const std::string DAEMON = TALVEX_BINARY_DIR "/watchdog/addrwatchd";
const std::string HOST = "mysite.dyn.example";
const int WAIT_MS = event_wait_ms(20000);

// Reads lines until one holds needle; the line, or empty when none came in time.
// The time counts for all lines, so a daemon printing other lines each second
// cannot hold the test.
std::string next_line_with(Child &c, const std::string &needle, int ms = WAIT_MS) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::string l;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        // The time left is checked first, so a wait of zero or less is never handed to line().
        if (left <= 0 || !c.line(l, static_cast<int>(left))) return "";
        // Lines passed over on the way are used up; a later call cannot find them, though
        // c.output() still holds them.
        if (l.find(needle) != std::string::npos) return l;
    }
}

// Waits until the file holds n lines (scripts run on their own).
std::string wait_lines(const std::string &path, int n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    std::string t;
    while (std::chrono::steady_clock::now() < end) {
        t = read_text(path);
        // n is a minimum: a surplus line already written comes back too and fails the caller's
        // exact comparison.
        if (count_of(t, "\n") >= n) return t;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Out of time, the last text read is returned, so the caller's comparison shows which lines
    // are there.
    return t;
}

// The example settings with the test's server and a quick pace.
std::string example_settings(const FakeDns &dns, int query_seconds) {
    std::string text = read_text(TALVEX_SOURCE_DIR "/examples/addrwatch.cfg");
    auto set = [&](const std::string &key, const std::string &value) {
        // The leading newline ties the key to the start of a line, so a commented-out key or a
        // longer key ending the same way is not hit. A key on the very first line would not be
        // found.
        const size_t at = text.find("\n" + key + "=");
        EXPECT_NE(at, std::string::npos) << key;
        const size_t end = text.find('\n', at + 1);
        // at is the newline before the key and end the one after the value; both stay. With at 10
        // and "PAUSE_SECONDS=2" at 11 to 25, end is 26 and 26 - 10 - 1 = 15 characters are
        // replaced.
        text.replace(at + 1, end - at - 1, key + "=" + value);
    };
    set("RESOLVERS", dns.server());
    set("QUERY_SECONDS", std::to_string(query_seconds));
    set("PAUSE_SECONDS", "1");
    return text;
}

// Runs in the repository top, where the example's relative script paths point.
std::vector<std::string> example_run(const std::string &cfg, const std::string &log) {
    // env replaces itself with the daemon, so a signal sent to c.pid() reaches the daemon itself.
    // The log path goes through the environment, as the settings have no key for it.
    return {"/usr/bin/env", "-C", TALVEX_SOURCE_DIR, "ADDRWATCH_EXAMPLE_LOG=" + log, DAEMON, cfg};
}

// Strips the time from each log line so that a whole log can be compared with fixed text. The
// second blank is at index 19, so the action begins at 20.
std::string actions(const std::string &log_text) {
    std::string out;
    size_t at = 0;
    while (at < log_text.size()) {
        const size_t end = log_text.find('\n', at);
        const std::string line = log_text.substr(at, end - at);
        // "YYYY-MM-DD HH:MM:SS start korimo": the action after the time.
        out += line.substr(line.find(' ', line.find(' ') + 1) + 1) + "\n";
        at = end + 1;
    }
    return out;
}

TEST(Addrwatchd, ExampleScriptsRestartOnceWhenTheAnswerChanges) {
    TempDir dir;
    FakeDns dns("127.0.0.2");
    ASSERT_TRUE(dns.ok());
    dns.set_answer(HOST, {"192.0.2.10"});
    const std::string cfg = dir / "addrwatch.cfg", log = dir / "scripts.log";
    write_text(cfg, example_settings(dns, 1));
    Child c(example_run(cfg, log), true);

    ASSERT_NE(next_line_with(c, "Address of " + HOST + ": 192.0.2.10"), "") << c.output();
    // Unchanged answers start nothing after start-up.
    ASSERT_NE(next_line_with(c, "Query " + HOST + ": 192.0.2.10"), "") << c.output();
    // A second unchanged query gives a wrongly started sequence time to show in the log before it
    // is read.
    ASSERT_NE(next_line_with(c, "Query " + HOST + ": 192.0.2.10"), "") << c.output();
    EXPECT_EQ(actions(read_text(log)), "start korimo\nstart talvex\n");

    // Two records, then the same two in the other order: two changes, one sequence each.
    for (const std::vector<std::string> &answer :
         {std::vector<std::string>{"192.0.2.20", "192.0.2.21"}, std::vector<std::string>{"192.0.2.21", "192.0.2.20"}}) {
        const std::string text = answer[0] + " " + answer[1];
        dns.set_answer(HOST, answer);
        const std::string change = next_line_with(c, "changed from");
        // The closing " at " bounds the list, so an answer with further addresses would not match.
        EXPECT_NE(change.find(" to " + text + " at "), std::string::npos) << c.output();
        // The change is told before the first script starts.
        std::string next;
        // Takes the very next line instead of searching, so a line printed between the change and
        // the first script fails the test.
        ASSERT_TRUE(c.line(next, WAIT_MS));
        EXPECT_NE(next.find("Started STOP_KORIMO examples/addrwatch/stop_korimo.sh"), std::string::npos) << c.output();
        // The last step and then a query with the new answer must both be seen before the next
        // answer is set; otherwise two changes could run into each other.
        ASSERT_NE(next_line_with(c, "Started START_TALVEX"), "") << c.output();
        ASSERT_NE(next_line_with(c, "Query " + HOST + ": " + text), "") << c.output();
    }
    // One more query with the final answer, so that a change reported twice would be in the output
    // before it is counted.
    ASSERT_NE(next_line_with(c, "Query " + HOST + ": 192.0.2.21 192.0.2.20"), "") << c.output();
    const std::string once = "stop korimo\nstop talvex\nstart korimo\nstart talvex\n";
    // Ten lines: two from start-up and four from each of the two changes.
    EXPECT_EQ(actions(wait_lines(log, 10)), "start korimo\nstart talvex\n" + once + once);
    EXPECT_EQ(count_of(c.output(), "changed from"), 2) << c.output();

    kill(c.pid(), SIGTERM);
    EXPECT_EQ(c.wait_exit(WAIT_MS), 0);
    EXPECT_NE(c.output().find("Stopping on SIGTERM"), std::string::npos) << c.output();
}

TEST(Addrwatchd, ChangedAaaaRecordRestartsOnceWhileTheSameAOrAFailedAaaaQueryDoesNot) {
    TempDir dir;
    FakeDns dns("127.0.0.2");
    ASSERT_TRUE(dns.ok());
    dns.set_answer(HOST, {"192.0.2.10", "2001:db8::10"});
    const std::string cfg = dir / "addrwatch.cfg", log = dir / "scripts.log";
    write_text(cfg, example_settings(dns, 1));
    Child c(example_run(cfg, log), true);

    // The A record comes first and the AAAA record after it, joined by one blank, as the daemon
    // prints them.
    const std::string pair = "192.0.2.10 2001:db8::10";
    ASSERT_NE(next_line_with(c, "Address of " + HOST + ": " + pair), "") << c.output();
    ASSERT_NE(next_line_with(c, "Query " + HOST + ": " + pair), "") << c.output();
    ASSERT_NE(next_line_with(c, "Query " + HOST + ": " + pair), "") << c.output();

    // A refused AAAA query leaves the AAAA record as it was: no change.
    dns.set_aaaa_mode(FakeDns::Mode::Refuse);
    const std::string refused = next_line_with(c, "the AAAA query failed");
    // The line still shows both addresses: the A record is fresh, the AAAA record is the one kept
    // from before.
    EXPECT_NE(refused.find("Query " + HOST + ": " + pair + "; the AAAA query failed: "), std::string::npos)
        << c.output();
    dns.set_aaaa_mode(FakeDns::Mode::Answer);
    EXPECT_EQ(actions(read_text(log)), "start korimo\nstart talvex\n");

    // The same A record with another AAAA record is a change.
    dns.set_answer(HOST, {"192.0.2.10", "2001:db8::11"});
    const std::string change = next_line_with(c, "changed from");
    // The old value here is the full pair, which also proves that the refused query did not drop
    // the AAAA record from what the daemon remembers.
    EXPECT_NE(change.find("changed from " + pair + " to 192.0.2.10 2001:db8::11 at "), std::string::npos)
        << c.output();
    ASSERT_NE(next_line_with(c, "Started START_TALVEX"), "") << c.output();
    ASSERT_NE(next_line_with(c, "Query " + HOST + ": 192.0.2.10 2001:db8::11"), "") << c.output();
    ASSERT_NE(next_line_with(c, "Query " + HOST + ": 192.0.2.10 2001:db8::11"), "") << c.output();
    // Six lines: two from start-up and four from the one change.
    EXPECT_EQ(actions(wait_lines(log, 6)),
              "start korimo\nstart talvex\nstop korimo\nstop talvex\nstart korimo\nstart talvex\n");
    EXPECT_EQ(count_of(c.output(), "changed from"), 1) << c.output();
}

TEST(Addrwatchd, SilentAndRefusingServersFailTheQueryWithoutARestart) {
    TempDir dir;
    FakeDns dns("127.0.0.3");
    dns.set_answer(HOST, {"192.0.2.10"});
    const std::string cfg = dir / "addrwatch.cfg", log = dir / "scripts.log";
    write_text(cfg, example_settings(dns, 1));
    Child c(example_run(cfg, log), true);
    ASSERT_NE(next_line_with(c, "Address of " + HOST + ": 192.0.2.10"), "") << c.output();

    for (FakeDns::Mode mode : {FakeDns::Mode::Silent, FakeDns::Mode::Refuse}) {
        // Each round begins from a good query, so the failure read next belongs to this mode and
        // not to the one before.
        dns.set_mode(mode);
        const std::string failed = next_line_with(c, "Query " + HOST + " failed: ");
        EXPECT_NE(failed.find("; keeping 192.0.2.10"), std::string::npos) << c.output();
        dns.set_mode(FakeDns::Mode::Answer);
        // The same address coming back after a failure must count as unchanged; the checks after
        // the loop rely on this.
        ASSERT_NE(next_line_with(c, "Query " + HOST + ": 192.0.2.10"), "") << c.output();
    }
    EXPECT_EQ(c.output().find("changed from"), std::string::npos) << c.output();
    EXPECT_EQ(actions(read_text(log)), "start korimo\nstart talvex\n");
}

TEST(Addrwatchd, ScriptThatCannotStartIsReportedAndWatchingGoesOn) {
    TempDir dir;
    FakeDns dns("127.0.0.2");
    dns.set_answer(HOST, {"192.0.2.10"});
    // The path contains blanks, so the report below also shows that it is taken whole and not
    // split into words.
    const std::string log = write_watch_settings(dir, HOST, dns.server(), dir / "no such script", 1);
    Child c({DAEMON, dir / "addrwatch.cfg"}, true);
    ASSERT_NE(next_line_with(c, "Address of " + HOST), "") << c.output();
    dns.set_answer(HOST, {"192.0.2.11"});
    const std::string report = next_line_with(c, "Cannot start STOP_TALVEX");
    EXPECT_NE(report.find(":Cannot start STOP_TALVEX " + (dir / "no such script") +
                          ": No such file or directory; step skipped"),
              std::string::npos)
        << c.output();
    // START_TALVEX is the last step, so reaching it shows that only the failed step was left out.
    ASSERT_NE(next_line_with(c, "Started START_TALVEX"), "") << c.output();
    ASSERT_NE(next_line_with(c, "Query " + HOST + ": 192.0.2.11"), "") << c.output();
    // Five lines: two from start-up and three from the change, as the missing STOP_TALVEX script
    // writes none.
    EXPECT_EQ(wait_lines(log, 5), "start_korimo\nstart_talvex\nstop_korimo\nstart_korimo\nstart_talvex\n");
}

TEST(Addrwatchd, SignalDuringTheStartUpPauseStartsNothingMore) {
    TempDir dir;
    FakeDns dns("127.0.0.2");
    dns.set_answer(HOST, {"192.0.2.10"});
    const std::string cfg = dir / "addrwatch.cfg", log = dir / "scripts.log";
    std::string text = example_settings(dns, 1);
    // 15 is the length of "PAUSE_SECONDS=1". 600 is the longest pause the settings take, so the
    // signal arrives while the daemon still waits after its first script.
    text.replace(text.find("PAUSE_SECONDS=1"), 15, "PAUSE_SECONDS=600");
    write_text(cfg, text);
    Child c(example_run(cfg, log), true);
    ASSERT_NE(next_line_with(c, "Started START_KORIMO"), "") << c.output();
    kill(c.pid(), SIGINT);
    EXPECT_EQ(c.wait_exit(WAIT_MS), 0) << c.output();
    EXPECT_NE(c.output().find("Stopping on SIGINT: the rest of the sequence is not started"), std::string::npos)
        << c.output();
    // The script was started before the signal and may write its line after the daemon has ended,
    // so the log is polled.
    EXPECT_EQ(actions(wait_lines(log, 1)), "start korimo\n");
    // The start-up sequence comes before the first query, so a daemon stopped within it has asked
    // nothing.
    EXPECT_EQ(dns.queries(HOST), 0);
}

// One command line with the exit status it must give; output is a piece that must occur in what is
// printed, not the whole of it.
struct CommandCase {
    const char *name;
    std::vector<std::string> args;  // "CFG" is a valid settings file, "BAD" one without WATCH_HOST
    int exit_code;
    const char *output;
};
// GoogleTest finds this by its name and argument types and prints the case's name in place of the
// raw bytes of the struct.
void PrintTo(const CommandCase &c, std::ostream *os) { *os << c.name; }

class AddrwatchdCommandLine : public ::testing::TestWithParam<CommandCase> {};

TEST_P(AddrwatchdCommandLine, ExitCodeAndOutput) {
    TempDir dir;
    const std::string log = dir / "scripts.log";
    write_recording_script(dir / "script", "started", log);
    const std::string scripts = "START_KORIMO=" + (dir / "script") + "\nSTART_TALVEX=" + (dir / "script") +
                                "\nSTOP_KORIMO=" + (dir / "script") + "\nSTOP_TALVEX=" + (dir / "script") + "\n";
    // Everything required except WATCH_HOST is present, so that key is the only thing to complain
    // of. All four script keys name a script that writes to the log, so an empty log proves that
    // none was started.
    write_text(dir / "bad.cfg", "RESOLVERS=127.0.0.2:9\n" + scripts);
    std::vector<std::string> argv{DAEMON};
    for (const std::string &a : GetParam().args) argv.push_back(a == "BAD" ? dir / "bad.cfg" : a);
    Child c(argv, true);
    EXPECT_EQ(c.finish(), GetParam().exit_code) << c.output();
    EXPECT_NE(c.output().find(GetParam().output), std::string::npos) << c.output();
    EXPECT_EQ(read_text(log), "");
}

// Status 0 is for help and version, 1 for a wrong command line, 2 for settings that cannot be
// used. UnknownOption and TwoSettingsFiles also pass the bad file yet expect 1, so the command
// line must be judged before the settings. The names become part of the test names, where
// GoogleTest takes no blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddrwatchdCommandLine,
    ::testing::Values(CommandCase{"Help", {"--help"}, 0, "Usage: addrwatchd SETTINGS_FILE\n"},
                      CommandCase{"Version", {"--version"}, 0, "addrwatchd " TALVEX_PROJECT_VERSION "\n"},
                      CommandCase{"UnknownOption", {"--verbose", "BAD"}, 1, "addrwatchd: unknown option --verbose\nUsage:"},
                      CommandCase{"NoSettingsFile", {}, 1, "a settings file is required"},
                      CommandCase{"TwoSettingsFiles", {"BAD", "BAD"}, 1, "only one settings file is taken"},
                      CommandCase{"MissingKey", {"BAD"}, 2, "bad.cfg: WATCH_HOST is missing\n"},
                      CommandCase{"UnreadableSettings", {"/nonexistent/addrwatch.cfg"}, 2, "/nonexistent/addrwatch.cfg"}),
    [](const ::testing::TestParamInfo<CommandCase> &i) { return std::string(i.param.name); });

// The exit codes --help lists are those the manual page lists, for both programs.
TEST(WatchdogHelp, ListsTheExitCodesOfItsManualPage) {
    struct Case {
        std::string program, page;
    };
    const Case cases[] = {
        {DAEMON, TALVEX_SOURCE_DIR "/docs/man/addrwatchd.8.scd"},
        {TALVEX_BINARY_DIR "/watchdog/addrwatch", TALVEX_SOURCE_DIR "/docs/man/addrwatch.1.scd"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program);
        if (access(c.program.c_str(), X_OK) != 0) continue;  // the window program is not built
        Child help({c.program, "--help"}, true);
        ASSERT_EQ(help.finish(), 0);
        const std::string out = help.output();
        const size_t from = out.find("Exit codes:");
        ASSERT_NE(from, std::string::npos) << out;
        std::set<std::string> told, paged;
        // Kept in a named string because the regex iterators point into it; a temporary would be
        // gone while they are still in use.
        const std::string codes = out.substr(from);
        // A number counts as a code only with a blank and a small letter after it: "2 settings"
        // would give 2.
        const std::regex told_code("(\\d+) [a-z]");
        for (std::sregex_iterator i(codes.begin(), codes.end(), told_code), e; i != e; ++i) told.insert((*i)[1]);
        const std::string page = read_text(c.page);
        const size_t at = page.find("# EXIT STATUS");
        ASSERT_NE(at, std::string::npos);
        // The section ends at the next top-level heading; a "## " subheading does not match "\n#
        // ". When no heading follows, the length is cut to the end of the page.
        const std::string section = page.substr(at, page.find("\n# ", at + 1) - at);
        // The manual page source sets each code in bold, as in *3*, which keeps other numbers in
        // the section out.
        const std::regex paged_code("\\*(\\d+)\\*");
        for (std::sregex_iterator i(section.begin(), section.end(), paged_code), e; i != e; ++i) paged.insert((*i)[1]);
        // Two empty sets would compare equal, so a pattern that finds nothing has to fail here.
        EXPECT_FALSE(told.empty());
        EXPECT_EQ(told, paged) << out << section;
    }
}

}  // namespace
