// SPDX-License-Identifier: GPL-2.0-or-later
// The settings file: talvex's line rules, defaults, and an error naming the key.
#include <gtest/gtest.h>

#include "settings.h"
#include "watch_helpers.h"

namespace {

// Writes small settings files into a temporary directory and checks what read_watch_settings makes
// of them. GOOD is the common base: tests read it as it is, append lines to it or remove the lines
// of one key. A later line for a key replaces an earlier one, so appending is enough to change a
// value. Accepted files are judged by the fields of WatchSettings, refused ones by a message that
// begins with the path and names the key.
const std::string GOOD =
    "# comment = ignored\n"
    "WATCH_HOST=site.dyn.example\r\n"
    "RESOLVERS=127.0.0.2:5300 192.0.2.53\n"
    "a line without an equal sign\n"
    "START_KORIMO=/site/start korimo.sh\n"
    "START_TALVEX=/site/start_talvex.sh\n"
    "STOP_KORIMO=/site/stop_korimo.sh\n"
    "STOP_TALVEX=/site/stop_talvex.sh\n"
    "STOP_TALVEX=/site/stop_talvex.sh # a remark makes the line a comment\n";

TEST(WatchSettings, ReadsTheKeysWithTheirDefaults) {
    TempDir dir;
    write_text(dir / "w.cfg", GOOD);
    WatchSettings s;
    std::string error;
    ASSERT_TRUE(read_watch_settings((dir / "w.cfg").c_str(), s, &error)) << error;
    // The line ends in CR LF in the file, so this also shows that the CR does not become part of
    // the value.
    EXPECT_EQ(s.WATCH_HOST, "site.dyn.example");
    EXPECT_EQ(s.RESOLVERS, "127.0.0.2:5300 192.0.2.53");
    EXPECT_EQ(s.START_KORIMO, "/site/start korimo.sh");
    EXPECT_EQ(s.STOP_TALVEX, "/site/stop_talvex.sh");
    // GOOD sets neither of these two keys, so the values are the defaults.
    EXPECT_EQ(s.QUERY_SECONDS, 150);
    EXPECT_EQ(s.PAUSE_SECONDS, 2);

    // RESOLVERS may be empty, which the watch reports as the system's resolvers, but it may not be
    // missing. The same s is read into again, so the values of the first reading have to be
    // replaced.
    write_text(dir / "w.cfg", GOOD + "RESOLVERS=\nQUERY_SECONDS=30\nPAUSE_SECONDS=5\n");
    ASSERT_TRUE(read_watch_settings((dir / "w.cfg").c_str(), s, &error)) << error;
    EXPECT_EQ(s.RESOLVERS, "");
    EXPECT_EQ(s.QUERY_SECONDS, 30);
    EXPECT_EQ(s.PAUSE_SECONDS, 5);
}

// talvex's comment rule: a remark after a value leaves the value standing; a '#' inside a
// value belongs to it.
TEST(WatchSettings, RemarksAfterValuesAsInTalvexsConfiguration) {
    TempDir dir;
    // Blanks or a tab before the '#' go away together with the remark. In start#2.sh no blank
    // stands before the '#', so it stays in the value.
    write_text(dir / "w.cfg", GOOD +
                                  "WATCH_HOST=home.dyn.example   # the site's name\n"
                                  "RESOLVERS=192.0.2.53\t# the provider's\n"
                                  "START_KORIMO=/site/start#2.sh\n"
                                  "   # PAUSE_SECONDS=9\n"
                                  "PAUSE_SECONDS=3 # short\n");
    WatchSettings s;
    std::string error;
    ASSERT_TRUE(read_watch_settings((dir / "w.cfg").c_str(), s, &error)) << error;
    EXPECT_EQ(s.WATCH_HOST, "home.dyn.example");
    EXPECT_EQ(s.RESOLVERS, "192.0.2.53");
    EXPECT_EQ(s.START_KORIMO, "/site/start#2.sh");
    EXPECT_EQ(s.PAUSE_SECONDS, 3);
}

struct BadCase {
    const char *name;
    const char *extra;  // appended to the good file; "-KEY" removes the key's lines
    const char *error;  // part of the message
};
void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

class WatchSettingsRefused : public ::testing::TestWithParam<BadCase> {};

TEST_P(WatchSettingsRefused, ErrorNamesTheKey) {
    TempDir dir;
    std::string text = GOOD;
    const std::string extra = GetParam().extra;
    if (extra[0] == '-') {
        // The equal sign belongs to the comparison, so a longer key that merely begins with this
        // one is kept.
        const std::string key = extra.substr(1) + "=";
        std::string kept;
        size_t at = 0;
        while (at < text.size()) {
            // Relies on the newline at the end of GOOD. Without it find would return npos, end + 1
            // would wrap to 0 and the loop would start over.
            const size_t end = text.find('\n', at);
            const std::string line = text.substr(at, end - at + 1);
            if (line.compare(0, key.size(), key) != 0) kept += line;
            at = end + 1;
        }
        text = kept;
    } else {
        text += extra;
    }
    const std::string path = dir / "w.cfg";
    write_text(path, text);
    WatchSettings s;
    std::string error;
    EXPECT_FALSE(read_watch_settings(path.c_str(), s, &error));
    // Position 0 means that the message begins with the path, not merely that it contains it.
    EXPECT_EQ(error.find(path + ": "), 0u) << error;
    EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
}

// The appended lines follow the good ones, so the bad value is the one that counts.
// "PAUSE_SECONDS=3 " is refused for its trailing blank, although "PAUSE_SECONDS=3 # short" is
// accepted: blanks are dropped only in front of a remark.
INSTANTIATE_TEST_SUITE_P(
    Cases, WatchSettingsRefused,
    ::testing::Values(BadCase{"MissingHost", "-WATCH_HOST", "WATCH_HOST is missing"},
                      BadCase{"MissingResolvers", "-RESOLVERS", "RESOLVERS is missing"},
                      BadCase{"MissingStopScript", "-STOP_KORIMO", "STOP_KORIMO is missing"},
                      BadCase{"EmptyStartScript", "START_TALVEX=\n", "START_TALVEX is empty"},
                      BadCase{"HostWithBlank", "WATCH_HOST=site dyn\n", "WATCH_HOST [site dyn] is not a host name"},
                      BadCase{"EmptyHost", "WATCH_HOST=\n", "WATCH_HOST [] is not a host name"},
                      BadCase{"ResolverName", "RESOLVERS=dns.example\n", "RESOLVERS [dns.example]"},
                      BadCase{"ResolverBadPort", "RESOLVERS=127.0.0.1:99999\n", "RESOLVERS [127.0.0.1:99999]"},
                      BadCase{"ResolverIPv6", "RESOLVERS=::1\n", "RESOLVERS [::1]"},
                      BadCase{"QuerySecondsText", "QUERY_SECONDS=abc\n", "QUERY_SECONDS [abc] is not a whole number"},
                      BadCase{"QuerySecondsZero", "QUERY_SECONDS=0\n", "QUERY_SECONDS [0]"},
                      BadCase{"QuerySecondsTooLarge", "QUERY_SECONDS=40000\n", "QUERY_SECONDS [40000]"},
                      BadCase{"PauseSecondsTrailingBlank", "PAUSE_SECONDS=3 \n", "PAUSE_SECONDS [3 ]"}),
    [](const ::testing::TestParamInfo<BadCase> &i) { return std::string(i.param.name); });

TEST(WatchSettings, UnreadableFileIsAnError) {
    TempDir dir;
    WatchSettings s;
    std::string error;
    EXPECT_FALSE(read_watch_settings((dir / "none.cfg").c_str(), s, &error));
    EXPECT_NE(error.find("none.cfg: No such file or directory"), std::string::npos) << error;
    // On Linux a directory can be opened for reading and fails only when it is read, so this
    // covers an error that comes after the opening.
    EXPECT_FALSE(read_watch_settings(dir.path().c_str(), s, &error));
    EXPECT_NE(error.find("Is a directory"), std::string::npos) << error;
}

}  // namespace
