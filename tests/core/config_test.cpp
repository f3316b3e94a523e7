// SPDX-License-Identifier: GPL-2.0-or-later
// The configuration reader: each key once, every value kind and every message.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <utility>

#include "core/config.h"
#include "core/text.h"
#include "fixture.h"

namespace {

// A complete, valid file: every key once, in this order.
const std::vector<std::pair<std::string, std::string>> BASE = {
    {"LOGIN_CALL", "ab1cde"},
    {"ONLY_ADMIN_LOGIN", "N"},
    {"ONLY_LINK_UNLINK", "N"},
    {"ADMIN", "ab1cd"},
    {"LINK_UNLINK_USER", "kb2xyz"},
    {"OWNER", "te1st"},
    {"RMT_XRF_PORT", "30011"},
    {"RMT_REF_PORT", "20011"},
    {"MY_TALVEX_IP", "127.0.0.1"},
    {"MY_TALVEX_PORT", "18998"},
    {"TO_G2_EXTERNAL_IP", "127.0.0.2"},
    {"TO_G2_EXTERNAL_PORT", "40001"},
    {"QSO_DETAILS", "Y"},
    {"GWYS", "/srv/talvex/gwys.txt"},
    {"STATUS_FILE", "/srv/talvex/status.txt"},
    {"DELAY_BETWEEN", "19"},
    {"RPTR_ACK", "N"},
    {"ANNOUNCE", "Y"},
    {"ANNOUNCE_DIR", "/srv/talvex/announce"},
    {"SHELL_BIN", "/bin/sh"},
    {"DELAY_BEFORE", "2"},
    {"LINK_AT_STARTUP", "AXRF012B"},
    {"MAX_DONGLES", "4"},
};

// Lines for one key in place of its base line; an empty list drops the key.
using Edits = std::vector<std::pair<std::string, std::vector<std::string>>>;

std::string make_config(const Edits &edits, const std::string &extra = "", const char *eol = "\n") {
    std::string text;
    for (const auto &kv : BASE) {
        // Null means the key has no edit. That must stay distinct from a pointer to an empty list,
        // which writes nothing and so drops the key. The pointer aims into edits, which outlives
        // the loop.
        const std::vector<std::string> *repl = nullptr;
        // The search does not stop at the first match, so if a key is listed twice the later edit
        // wins.
        for (const auto &ed : edits)
            if (ed.first == kv.first) repl = &ed.second;
        if (repl) {
            // Replacement lines are written whole, key included. This lets a case misspell the key
            // itself, as "gwys=/x" does, or give one key several lines.
            for (const std::string &l : *repl) text += l + eol;
        } else {
            text += kv.first + "=" + kv.second + eol;
        }
    }
    // The eol argument is not applied to extra: a caller that needs line ends there has to write
    // them itself.
    return text + extra;
}

// What a callsign field holds after its value was refused or given empty. A field whose key was
// never matched is the empty string instead, so the cases that compare with this tell "read and
// refused" from "not read at all".
std::string blanks8() { return std::string(8, ' '); }

// Gives each test a fresh engine, its own directory and a log capture. The values read end up in
// the shared cfg(), not in the fixture, so a test that reads several files in a loop calls
// engine_fresh() itself wherever values left by the previous round could hide a failure.
class ConfigTest : public ::testing::Test {
protected:
    // The assertion stops the test body from running when no directory was made. With an empty dir
    // the path would become "/talvex.cfg", in the root directory.
    void SetUp() override {
        engine_fresh();
        dir = make_temp_dir("talvex_cfg");
        ASSERT_FALSE(dir.empty());
        path = dir + "/talvex.cfg";
    }
    void TearDown() override { remove_temp_dir(dir); }

    // Writes the text to the one path of this test and returns the reader's verdict. It clears
    // neither the log nor the configuration, so a caller that reads twice has to clear the log
    // first if it compares lines afterwards.
    bool read(const std::string &text) {
        write_file(path, text);
        return read_config(path.c_str());
    }

    // Searches the raw captured lines over their full length. A std::string can hold a NUL in the
    // middle, which a comparison as a C string would stop at and miss.
    void expect_no_nul_in_log() const {
        for (const std::string &l : log.raw()) EXPECT_EQ(l.find('\0'), std::string::npos) << "NUL byte in log line: " << l;
    }

    // The closing line of a refused read. Tests look for it on refusal, and the case table also
    // checks that it is absent when the file is accepted.
    std::string invalid_line() const { return "Configuration file " + path + " invalid\n"; }

    // Constructed with the fixture, before SetUp runs. Tests compare the whole log without
    // clearing it first, so the set-up has to leave no line in it.
    LogCapture log;
    std::string dir, path;
};

// Fixes the full log of a clean read: the opening line, then an echo per key in file order. ADMIN
// and LINK_UNLINK_USER give a second line each for the list they feed, which makes 26 lines from
// 23 keys.
TEST_F(ConfigTest, CompleteFileIsAcceptedAndEchoesEveryKeyInOrder) {
    ASSERT_TRUE(read(make_config({})));
    const std::vector<std::string> expected = {
        "Reading file " + path + "\n",
        "LOGIN_CALL=[AB1CDE  ]\n",
        "ONLY_ADMIN_LOGIN=[N]\n",
        "ONLY_LINK_UNLINK=[N]\n",
        "ADMIN=[AB1CD   ]\n",
        "[AB1CD   ] is now an administrator\n",
        "LINK_UNLINK_USER=[KB2XYZ  ]\n",
        "[KB2XYZ  ] added to link_unlink_user list\n",
        "OWNER=[TE1ST   ]\n",
        "RMT_XRF_PORT=[30011]\n",
        "RMT_REF_PORT=[20011]\n",
        "MY_TALVEX_IP=[127.0.0.1]\n",
        "MY_TALVEX_PORT=[18998]\n",
        "TO_G2_EXTERNAL_IP=[127.0.0.2]\n",
        "TO_G2_EXTERNAL_PORT=[40001]\n",
        "QSO_DETAILS=[Y]\n",
        "GWYS=[/srv/talvex/gwys.txt]\n",
        "STATUS_FILE=[/srv/talvex/status.txt]\n",
        "DELAY_BETWEEN=[19]\n",
        "RPTR_ACK=[N]\n",
        "ANNOUNCE=[Y]\n",
        "ANNOUNCE_DIR=[/srv/talvex/announce]\n",
        "SHELL_BIN=[/bin/sh]\n",
        "DELAY_BEFORE=[2]\n",
        "LINK_AT_STARTUP=[AXRF012B]\n",
        "MAX_DONGLES=[4]\n",
    };
    // The two vectors are compared whole, so an additional line or a changed order fails as much
    // as a lost one.
    EXPECT_EQ(log.lines(), expected);

    const config &e = cfg();
    // Callsigns are stored in upper case and padded with blanks to eight characters: "ab1cde" has
    // six, so two blanks follow it.
    EXPECT_STREQ(e.LOGIN_CALL, "AB1CDE  ");
    EXPECT_STREQ(e.OWNER, "TE1ST   ");
    EXPECT_STREQ(e.ADMIN, "AB1CD   ");
    EXPECT_STREQ(e.LINK_UNLINK_USER, "KB2XYZ  ");
    // The set holds the padded form as well. A lookup has to use all eight characters, since
    // "AB1CD" without its three blanks is a different string and would not be found.
    EXPECT_EQ(e.admin, std::set<std::string>({"AB1CD   "}));
    EXPECT_EQ(e.link_unlink_user, std::set<std::string>({"KB2XYZ  "}));
    EXPECT_FALSE(e.ONLY_ADMIN_LOGIN);
    EXPECT_FALSE(e.ONLY_LINK_UNLINK);
    EXPECT_TRUE(e.QSO_DETAILS);
    EXPECT_FALSE(e.RPTR_ACK);
    EXPECT_TRUE(e.ANNOUNCE);
    EXPECT_EQ(e.RMT_XRF_PORT, 30011);
    EXPECT_EQ(e.RMT_REF_PORT, 20011);
    // The address field is not text, so peer_host() turns it back into text for the comparison.
    // The refused cases further down expect it to give an empty string for an address that was not
    // taken.
    EXPECT_EQ(peer_host(e.MY_TALVEX_IP), "127.0.0.1");
    EXPECT_EQ(e.MY_TALVEX_PORT, 18998);
    EXPECT_EQ(peer_host(e.TO_G2_EXTERNAL_IP), "127.0.0.2");
    EXPECT_EQ(e.TO_G2_EXTERNAL_PORT, 40001);
    EXPECT_STREQ(e.GWYS, "/srv/talvex/gwys.txt");
    EXPECT_STREQ(e.STATUS_FILE, "/srv/talvex/status.txt");
    EXPECT_STREQ(e.ANNOUNCE_DIR, "/srv/talvex/announce");
    EXPECT_STREQ(e.SHELL_BIN, "/bin/sh");
    EXPECT_EQ(e.DELAY_BETWEEN, 19);
    EXPECT_EQ(e.DELAY_BEFORE, 2);
    // "AXRF012B" comes apart into three: the first letter is the local module, the last is the
    // remote module, and "XRF012" between them is padded to eight characters like any other
    // callsign.
    EXPECT_EQ(e.LINK_AT_STARTUP.local_module, 'A');
    EXPECT_STREQ(e.LINK_AT_STARTUP.call, "XRF012  ");
    EXPECT_EQ(e.LINK_AT_STARTUP.module, 'B');
    EXPECT_EQ(e.MAX_DONGLES, 4);
}

// The same complete file with a carriage return before each newline must read exactly as it does
// without.
TEST_F(ConfigTest, CrLfLineEndsAreAccepted) {
    ASSERT_TRUE(read(make_config({}, "", "\r\n"))) << log.dump();
    EXPECT_STREQ(cfg().OWNER, "TE1ST   ");
    // The path is the telling check here. Paths keep their trailing blanks, so a carriage return
    // left on the line would most likely show in this value, while callsigns, addresses and
    // numbers drop blanks at their end.
    EXPECT_STREQ(cfg().SHELL_BIN, "/bin/sh");
    EXPECT_EQ(peer_host(cfg().MY_TALVEX_IP), "127.0.0.1");
    EXPECT_EQ(cfg().MAX_DONGLES, 4);
    EXPECT_TRUE(log.has("SHELL_BIN=[/bin/sh]\n"));
}

// Files that give no accepted line at all, or cannot be read.
TEST_F(ConfigTest, EmptyOrCommentOnlyFileIsRefused) {
    // Three ways to hold no key: no bytes at all, only comments, and only blank lines. The second
    // also shows that "#OWNER=te1st" does not count as the OWNER key.
    for (const char *text : {"", "# nothing here\n#OWNER=te1st\n", "\n\n   \n"}) {
        // The three texts share one fixture, so without this the lines of the previous text would
        // be part of the comparison below.
        log.clear();
        EXPECT_FALSE(read(text)) << text;
        // The expected log is the opening line, a "missing" line for each of the 23 keys in the
        // order of BASE, and the closing line. The exact comparison also shows that optional keys
        // such as HOME_B are not reported as missing, and that blank and comment lines draw no
        // remark.
        std::vector<std::string> expected = {"Reading file " + path + "\n"};
        for (const auto &kv : BASE) expected.push_back("Key " + kv.first + " missing\n");
        expected.push_back(invalid_line());
        EXPECT_EQ(log.lines(), expected) << text;
    }
}

// Neither case may go on to the "missing" lines or the "invalid" line: the log is the failure and
// its reason, nothing more.
TEST_F(ConfigTest, MissingFileOrDirectoryCannotBeOpenedAndSaysWhy) {
    const std::string missing = dir + "/no-such.cfg";
    EXPECT_FALSE(read_config(missing.c_str()));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Failed to open file " + missing + "\n",
                                                     "The reason: No such file or directory\n"}));

    log.clear();
    // On Linux a directory can be opened for reading without an error, and only reading from it
    // fails. The reader still has to report it as a failed open with the reason that belongs to a
    // directory, not as a file without keys.
    EXPECT_FALSE(read_config(dir.c_str()));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"Failed to open file " + dir + "\n", "The reason: Is a directory\n"}));
}

// What the line "Failed to open file" cannot show: blanks around the name, and where a
// relative name is looked for.
TEST_F(ConfigTest, OpenFailureNamesBlanksAndWhatARelativeNameIsRelativeTo) {
    char cwd[4096];
    // The expected text holds the real working directory, so the test does not depend on where it
    // is started from.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The rows separate the hints. The relative name with a leading blank gets both the blank hint
    // and the working directory. The absolute name with a trailing blank gets only the blank hint.
    // The empty name gets a single line, without a reason, although an error number is passed for
    // it too.
    const struct {
        std::string name;
        std::vector<std::string> lines;
    } cases[] = {
        {" examples/gwys.txt",
         {"Failed to open file  examples/gwys.txt\n", "The name \" examples/gwys.txt\" begins with a blank: is that meant?\n",
          "The name is relative to the working directory " + std::string(cwd) + "\n",
          "The reason: No such file or directory\n"}},
        {dir + "/gwys.txt ",
         {"Failed to open file " + dir + "/gwys.txt \n",
          "The name \"" + dir + "/gwys.txt \" ends with a blank: is that meant?\n", "The reason: No such file or directory\n"}},
        {"", {"Failed to open file: no name given (the key that names it is empty)\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // Called directly with a fixed error number, so no file has to be missing and the reason
        // is the same text for each name that gets one.
        report_open_failure(c.name.c_str(), ENOENT);
        EXPECT_EQ(log.lines(), c.lines);
    }
}

// A line skipped for its key is said, with the key most likely meant; the file is taken
// or refused as before, and every such line counts as a warning.
TEST_F(ConfigTest, UnknownKeysNameTheNearestKnownKey) {
    struct Case {
        const char *name;
        std::string line;  // appended as line 24 of the complete file
        std::string said;
    };
    const Case cases[] = {
        {"letter left out", "DASHBORD=127.0.0.1:8080", "line 24: unknown key DASHBORD, did you mean DASHBOARD?\n"},
        {"two letters swapped", "RELINK_SECNODS=60", "line 24: unknown key RELINK_SECNODS, did you mean RELINK_SECONDS?\n"},
        {"lower case", "echo=N", "line 24: unknown key echo, did you mean ECHO?\n"},
        {"nothing close", "FOO=bar", "line 24: unknown key FOO\n"},
        {"misspelt and blanks around it", "ECH = N", "line 24: unknown key ECH, did you mean ECHO?\n"},
        {"blanks around the key", "\tECHO =N", "line 24: the key \"\\x09ECHO \" has blanks around it: write ECHO=value\n"},
        {"no key at all", "=N", "line 24: a value without a key before \"=\"\n"},
        {"control bytes shown escaped", "EC\x1b[2JHO=N", "line 24: unknown key EC\\x1b[2JHO\n"},
        {"long key cut", std::string(100, 'K') + "=1", "line 24: unknown key " + std::string(40, 'K') + "...\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // Starts at a value that no count can have, so a reader that leaves the argument untouched
        // fails the comparison.
        int warnings = -1;
        write_file(path, make_config({}, c.line + "\n"));
        // An unknown key does not refuse the file: the 23 required keys are all there, and the
        // skipped line shows up only in the log and in the count. The file is written by hand
        // because read() does not pass the count on.
        EXPECT_TRUE(read_config(path.c_str(), &warnings)) << log.dump();
        EXPECT_EQ(warnings, 1);
        EXPECT_TRUE(log.has(c.said)) << log.dump();
        // Skipped as before: the key's default stays.
        EXPECT_TRUE(cfg().ECHO);
        EXPECT_EQ(cfg().DASHBOARD.text(), "");
    }

    // Each skipped line counts, a line too long to read as well; none on a clean file.
    int warnings = -1;
    // The third line has 13 + 2000 = 2013 characters, more than the 1019 that fit, so it is
    // dropped before its key counts. Otherwise it would be a repeat of DELAY_BEFORE and the file
    // would be refused. Two unknown keys and one dropped line make three warnings.
    write_file(path, make_config({}, "FOO=1\nFOO=2\nDELAY_BEFORE=" + std::string(2000, '1') + "\n"));
    EXPECT_TRUE(read_config(path.c_str(), &warnings));
    EXPECT_EQ(warnings, 3) << log.dump();
    write_file(path, make_config({}));
    EXPECT_TRUE(read_config(path.c_str(), &warnings));
    // The variable still holds 3 from the read before. Zero here shows that each read sets the
    // count and does not add to it.
    EXPECT_EQ(warnings, 0);
}

// A line longer than 1019 characters is dropped whole: no tail of it is ever taken for a line.
TEST_F(ConfigTest, OverlongLineIsDroppedWhole) {
    // One row of the length test. A row can be dropped and still be accepted, when a usable
    // DELAY_BEFORE line follows the dropped one, so the two outcomes are kept apart.
    struct LongCase {
        const char *name;
        std::string line;  // in place of the DELAY_BEFORE line, the 21st
        bool dropped;
        int delay;  // DELAY_BEFORE afterwards; 0: the file is refused for want of it
    };
    // "DELAY_BEFORE=" has 13 characters and the digit is one more: 13 + 1 + 1005 = 1019. The
    // blanks fill the line without changing the number, because blanks after a number are allowed.
    const std::string fits = "DELAY_BEFORE=9" + std::string(1005, ' ');  // 1019 characters: the most that fits
    // The limit is tested from both sides, at 1019 and at 1020 characters. In the carriage return
    // row the return is itself the 1019th character, so it counts towards the length. In the tail
    // row "MAX_DONGLES=7" begins at character 1020, just where a reader that takes the line in
    // pieces would start the next one.
    const LongCase cases[] = {
        {"FitsExactly", fits, false, 9},
        {"FitsWithCarriageReturn", fits.substr(0, 1018) + "\r", false, 9},
        {"OneTooMany", fits + " ", true, 0},
        {"TailLooksLikeAKey", fits + "MAX_DONGLES=7", true, 0},
        {"NextLineIsReadAsUsual", "DELAY_BEFORE=" + std::string(5000, '8') + "\nDELAY_BEFORE=3", true, 3},
    };
    for (const LongCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the fields back to their start values, so that the 9 of an earlier row cannot pass
        // for the result of this one.
        engine_fresh();
        // Taken after the reset and before the read: this is what the field must still hold when
        // the only DELAY_BEFORE line was dropped.
        const int start_value = cfg().DELAY_BEFORE;
        log.clear();
        // The dropped line does not refuse the file by itself. The file fails only when no other
        // line gives DELAY_BEFORE, which the table marks with a delay of 0.
        EXPECT_EQ(read(make_config({{"DELAY_BEFORE", {c.line}}})), c.delay != 0) << log.dump();
        EXPECT_EQ(cfg().DELAY_BEFORE, c.delay ? c.delay : start_value);
        EXPECT_EQ(log.has("Line 21 of " + path + " is longer than 1019 characters, ignored\n"), c.dropped)
            << log.dump();
        // The dropped line does not count as the key being present, so the key is reported missing
        // unless a later line supplies it, as "DELAY_BEFORE=3" does in the last row.
        EXPECT_EQ(log.has("Key DELAY_BEFORE missing\n"), c.delay == 0) << log.dump();
        // Checks that reading resumed at the right place. A tail taken as a line would set 7
        // first, and the real MAX_DONGLES line would then be refused as a repeat.
        EXPECT_EQ(cfg().MAX_DONGLES, 4);
        EXPECT_FALSE(log.has("MAX_DONGLES=[7]")) << "no tail is taken for a line of its own";
    }
}

// ---- A table of single edits to the complete file ----

struct ConfigCase {
    // Becomes the last part of the test's name, so it has to be unique in the table and made of
    // characters that GoogleTest accepts in names, with no blanks or dashes.
    const char *name;
    // Handed to make_config() as it stands. An empty list here leaves the complete file unchanged.
    Edits edits;
    std::string extra;  // appended to the file as written
    bool accepted;
    std::vector<std::string> logged;    // whole log lines (without stamp) that must appear
    // Searched for as parts of a line, unlike the logged texts, which must match a whole line.
    // "RPTR_ACK=[Y]" thus also catches a line with more text around it.
    std::vector<std::string> unlogged;  // texts no log line may contain
    // Looks at the configuration after the read, for refused files too. It is nullptr in rows
    // where the log says enough.
    std::function<void(const config &)> check;
};

// GoogleTest prints the parameter of a failing case through this. Without it the output would be a
// dump of the struct's bytes.
std::ostream &operator<<(std::ostream &os, const ConfigCase &c) { return os << c.name; }

const std::vector<ConfigCase> &config_cases() {
    static const std::vector<ConfigCase> cases = {
        // Each key once: neither a repeat nor a missing key passes, and one never makes up for the other
        {"RepeatedKeyIsRefused", {}, "RPTR_ACK=Y\n", false, {"Key RPTR_ACK repeated on line 24 (first on line 17)\n"},
         {"RPTR_ACK=[Y]"}, [](const config &e) { EXPECT_FALSE(e.RPTR_ACK); }},
        {"MissingKeyIsRefused", {{"ANNOUNCE_DIR", {}}}, "", false, {"Key ANNOUNCE_DIR missing\n"}, {"ANNOUNCE_DIR="},
         nullptr},
        {"MissingAndRepeatedDoNotMakeUpForEachOther", {{"ANNOUNCE_DIR", {}}}, "MAX_DONGLES=6\n", false,
         {"Key ANNOUNCE_DIR missing\n", "Key MAX_DONGLES repeated on line 23 (first on line 22)\n"}, {"MAX_DONGLES=[6]"},
         [](const config &e) { EXPECT_EQ(e.MAX_DONGLES, 4); }},
        {"LostOnlyAdminLoginIsNotMadeUpByARepeat", {{"ONLY_ADMIN_LOGIN", {}}}, "DELAY_BEFORE=3\n", false,
         {"Key ONLY_ADMIN_LOGIN missing\n", "Key DELAY_BEFORE repeated on line 23 (first on line 20)\n"}, {}, nullptr},
        {"RepeatWithTheSameValueIsRefusedToo", {}, "OWNER=te1st\n", false,
         {"Key OWNER repeated on line 24 (first on line 6)\n"}, {}, nullptr},
        {"EveryFaultIsNamedInOneRead", {{"QSO_DETAILS", {}}, {"MY_TALVEX_IP", {"MY_TALVEX_IP=not-an-address"}}},
         "GWYS=/elsewhere\n", false,
         {"MY_TALVEX_IP value [not-an-address] on line 9 invalid: not an IPv4 address such as 192.168.1.10\n",
          "Key GWYS repeated on line 23 (first on line 13)\n", "Key QSO_DETAILS missing\n"},
         {}, [](const config &e) { EXPECT_STREQ(e.GWYS, "/srv/talvex/gwys.txt"); }},
        {"UnknownKeysAreSaidAndSkipped", {}, "FOO=bar\nno equal sign here\nowner=te1st\n=x\n\n", true,
         {"line 24: unknown key FOO\n", "line 25: not KEY=value and not a comment (a comment starts with #), ignored\n",
          "line 26: unknown key owner, did you mean OWNER?\n", "line 27: a value without a key before \"=\"\n"},
         {"no equal", "=[x]", "repeated"}, nullptr},
        {"UnknownKeyMayRepeat", {}, "FOO=1\nFOO=2\n", true, {"line 24: unknown key FOO\n", "line 25: unknown key FOO\n"},
         {"repeated"}, nullptr},
        // Comments: a line starting with #, or a # after a blank; a # inside a value is the value's
        {"CommentLinesAreSkipped", {}, "# RPTR_ACK=Y\n   \t# ANNOUNCE=N\n", true, {}, {"RPTR_ACK=[Y]", "ANNOUNCE=[N]", "ignored"},
         [](const config &e) { EXPECT_FALSE(e.RPTR_ACK); }},
        {"TrailingCommentEndsTheValue",
         {{"RMT_XRF_PORT", {"RMT_XRF_PORT=30001   # XRF"}}, {"OWNER", {"OWNER=te1st # our call"}},
          {"ANNOUNCE_DIR", {"ANNOUNCE_DIR=/srv/ann\t# the prompts"}}},
         "HOME_B=XRF001A  # my home\n", true,
         {"RMT_XRF_PORT=[30001]\n", "OWNER=[TE1ST   ]\n", "ANNOUNCE_DIR=[/srv/ann]\n", "HOME_B=[XRF001A]\n"}, {"missing"},
         [](const config &e) {
             // The blanks before the # go with the comment, so the number reader sees "30001"
             // alone.
             EXPECT_EQ(e.RMT_XRF_PORT, 30001);
             // HOME_B is not in BASE, so it comes in through the appended text. Its comment is cut
             // in the same way, and the target is turned back into text for the comparison.
             EXPECT_EQ(link_target_text(e.HOME_B), "XRF001A");
         }},
        {"HashInsideAValueIsKept", {{"ANNOUNCE_DIR", {"ANNOUNCE_DIR=/srv/ann#1"}}}, "MQTT_PASSWORD=s3cr#t\n", true,
         {"ANNOUNCE_DIR=[/srv/ann#1]\n", "MQTT_PASSWORD=[(hidden)]\n"}, {"s3cr"},
         [](const config &e) {
             // The password is stored whole, # included, while the log shows only "(hidden)". The
             // unlogged text "s3cr" checks that not even its beginning is written out.
             EXPECT_STREQ(e.MQTT_PASSWORD, "s3cr#t");
             EXPECT_STREQ(e.ANNOUNCE_DIR, "/srv/ann#1");
         }},
        {"SpaceBeforeEqualsMatchesNoKey", {{"OWNER", {"OWNER =te1st"}}}, "", false,
         {"line 6: the key \"OWNER \" has blanks around it: write OWNER=value\n", "Key OWNER missing\n"},
         {"OWNER=["}, [](const config &e) { EXPECT_STREQ(e.OWNER, ""); }},
        {"KeyIsCaseSensitive", {{"GWYS", {"gwys=/x"}}}, "", false,
         {"line 14: unknown key gwys, did you mean GWYS?\n", "Key GWYS missing\n"}, {"GWYS="}, nullptr},

        // ADMIN: a line per callsign, at least one line; an empty value is "nobody"
        {"ThreeAdminLines", {{"ADMIN", {"ADMIN=ab1cd", "ADMIN=kb2xyz", "ADMIN=w1aw"}}}, "", true,
         {"ADMIN=[KB2XYZ  ]\n", "[KB2XYZ  ] is now an administrator\n", "ADMIN=[W1AW    ]\n",
          "[W1AW    ] is now an administrator\n"},
         {},
         [](const config &e) {
             // Each ADMIN line adds to the set, but the single ADMIN field holds just the value of
             // the last line. Code that asks who is an administrator therefore needs the set.
             EXPECT_EQ(e.admin, std::set<std::string>({"AB1CD   ", "KB2XYZ  ", "W1AW    "}));
             EXPECT_STREQ(e.ADMIN, "W1AW    ");
         }},
        {"AdminAlreadyInSet", {{"ADMIN", {"ADMIN=ab1cd", "ADMIN=AB1CD"}}}, "", true,
         {"[AB1CD   ] is now an administrator\n", "[AB1CD   ] already an administrator\n"}, {},
         [](const config &e) { EXPECT_EQ(e.admin.size(), 1u); }},
        {"EmptyAdminMeansNobody", {{"ADMIN", {"ADMIN="}}}, "", true, {"ADMIN=[] (nobody)\n"}, {"administrator", "invalid"},
         [](const config &e) {
             // The empty line satisfies the rule that the key must appear, yet adds nothing: an
             // entry of eight blanks in the set would be a member that nobody meant.
             EXPECT_TRUE(e.admin.empty());
             EXPECT_EQ(std::string(e.ADMIN), blanks8());
         }},
        {"NoAdminLineIsRefused", {{"ADMIN", {}}}, "", false, {"Key ADMIN missing\n"}, {}, nullptr},
        {"OverlongAdminIsRefused", {{"ADMIN", {"ADMIN=ab1cdefgh x"}}}, "", false,
         {"ADMIN value [ab1cdefgh x] on line 4 invalid: letters and digits only: a callsign of 3 to 8\n"}, {},
         [](const config &e) { EXPECT_TRUE(e.admin.empty()); }},
        {"EmptyThenValidAdmin", {{"ADMIN", {"ADMIN=", "ADMIN=ab1cd"}}}, "", true,
         {"ADMIN=[] (nobody)\n", "ADMIN=[AB1CD   ]\n"}, {}, nullptr},
        {"RefusedAdminAfterValidLeavesBlanks", {{"ADMIN", {"ADMIN=ab1cd", "ADMIN=ab1cdefgh"}}}, "", false,
         {"ADMIN value [ab1cdefgh] on line 5 invalid: 9 characters: a callsign of 3 to 8\n"}, {},
         [](const config &e) {
             // The refused second line blanks the ADMIN field but does not undo the first, whose
             // callsign stays in the set. The file as a whole is refused, so the set is then only
             // the remains of a failed read.
             EXPECT_EQ(std::string(e.ADMIN), blanks8());
             EXPECT_EQ(e.admin, std::set<std::string>({"AB1CD   "}));
         }},
        // The callsign rule of every callsign key: a blank inside is no part of a callsign.
        {"AdminValueIsNotCutAtSpaces", {{"ADMIN", {"ADMIN=ab 1"}}}, "", false,
         {"ADMIN value [ab 1] on line 4 invalid: letters and digits only: a callsign of 3 to 8\n"}, {}, nullptr},
        {"AdminWithLeadingBlankIsRefused", {{"ADMIN", {"ADMIN= N0ABC"}}}, "", false,
         {"ADMIN value [ N0ABC] on line 4 invalid: blanks after the equal sign: write the callsign right after it\n"},
         {}, nullptr},
        {"AdminTrailingBlanksAreNotPartOfIt", {{"ADMIN", {"ADMIN=n0call  \t "}}}, "", true, {"ADMIN=[N0CALL  ]\n"}, {},
         nullptr},
        {"LinkUnlinkUserMessages",
         {{"LINK_UNLINK_USER",
           {"LINK_UNLINK_USER=kb2xyz", "LINK_UNLINK_USER=KB2XYZ", "LINK_UNLINK_USER=", "LINK_UNLINK_USER=n0call"}}},
         "", true,
         {"LINK_UNLINK_USER=[KB2XYZ  ]\n", "[KB2XYZ  ] added to link_unlink_user list\n",
          "[KB2XYZ  ] already in link_unlink_user list\n", "LINK_UNLINK_USER=[] (nobody)\n",
          "LINK_UNLINK_USER=[N0CALL  ]\n", "[N0CALL  ] added to link_unlink_user list\n"},
         {},
         [](const config &e) {
             // Four lines leave two entries. The second line is the first again once it is in
             // upper case, and the empty third line neither adds an entry nor empties the list, so
             // KB2XYZ is still there when N0CALL joins it.
             EXPECT_EQ(e.link_unlink_user, std::set<std::string>({"KB2XYZ  ", "N0CALL  "}));
             EXPECT_STREQ(e.LINK_UNLINK_USER, "N0CALL  ");
         }},
        {"OverlongLinkUnlinkUserIsRefused", {{"LINK_UNLINK_USER", {"LINK_UNLINK_USER=abcdefghij"}}}, "", false,
         {"LINK_UNLINK_USER value [abcdefghij] on line 5 invalid: 10 characters: a callsign of 3 to 8\n"}, {},
         [](const config &e) {
             // The callsign is refused and not cut to its first eight characters, which would have
             // let "ABCDEFGH" into the list.
             EXPECT_TRUE(e.link_unlink_user.empty());
             EXPECT_EQ(std::string(e.LINK_UNLINK_USER), blanks8());
         }},

        // OWNER: one word of 3 to 6 characters
        {"OwnerLowerCase", {{"OWNER", {"OWNER=ab1cd"}}}, "", true, {"OWNER=[AB1CD   ]\n"}, {},
         [](const config &e) { EXPECT_STREQ(e.OWNER, "AB1CD   "); }},
        {"OwnerTrailingBlanksAreNotPartOfIt", {{"OWNER", {"OWNER=ab1cd \t"}}}, "", true, {"OWNER=[AB1CD   ]\n"}, {},
         nullptr},
        {"OwnerWithSecondWordIsRefused", {{"OWNER", {"OWNER=ab1cd second word"}}}, "", false,
         {"OWNER value [ab1cd second word] on line 6 invalid: letters and digits only: the callsign alone, without a module letter, of 3 to 6\n"}, {"OWNER=["},
         [](const config &e) { EXPECT_EQ(std::string(e.OWNER), blanks8()); }},
        {"OwnerOfThree", {{"OWNER", {"OWNER=abc"}}}, "", true, {"OWNER=[ABC     ]\n"}, {}, nullptr},
        {"OwnerOfSix", {{"OWNER", {"OWNER=ab1cde"}}}, "", true, {"OWNER=[AB1CDE  ]\n"}, {}, nullptr},
        {"OwnerOfTwoIsRefused", {{"OWNER", {"OWNER=ab"}}}, "", false,
         {"OWNER value [ab] on line 6 invalid: 2 characters: the callsign alone, without a module letter, of 3 to 6\n"}, {},
         [](const config &e) {
             // The refused "ab" is not kept in any form: the field is all blanks, not "AB" with
             // padding.
             EXPECT_EQ(std::string(e.OWNER), blanks8());
             // lines before and after the refused value still took effect
             EXPECT_STREQ(e.LOGIN_CALL, "AB1CDE  ");
             EXPECT_EQ(e.MAX_DONGLES, 4);
         }},
        {"OwnerWithModuleLetters", {{"OWNER", {"OWNER=N0CALLXX"}}}, "", false,
         {"OWNER value [N0CALLXX] on line 6 invalid: 8 characters: the callsign alone, without a module letter, of 3 to 6\n"},
         {}, nullptr},
        {"OwnerStartingWithBlanksNamesThem", {{"OWNER", {"OWNER= N0CALL"}}}, "", false,
         {"OWNER value [ N0CALL] on line 6 invalid: blanks after the equal sign: write the callsign right after it\n"},
         {"value []"}, nullptr},
        {"EmptyOwner", {{"OWNER", {"OWNER="}}}, "", false,
         {"OWNER value [] on line 6 invalid: empty: the callsign alone, without a module letter, of 3 to 6\n"}, {}, nullptr},
        {"SecondOwnerLineIsARepeatNotAReplacement", {{"OWNER", {"OWNER=te1st", "OWNER=x"}}}, "", false,
         {"OWNER=[TE1ST   ]\n", "Key OWNER repeated on line 7 (first on line 6)\n"}, {"OWNER value [x]"},
         [](const config &e) { EXPECT_STREQ(e.OWNER, "TE1ST   "); }},

        // LOGIN_CALL: 3 to 8 characters, no leading space
        {"LoginCallOfEight", {{"LOGIN_CALL", {"LOGIN_CALL=ab1cdefg"}}}, "", true, {"LOGIN_CALL=[AB1CDEFG]\n"}, {},
         [](const config &e) { EXPECT_STREQ(e.LOGIN_CALL, "AB1CDEFG"); }},
        {"LoginCallOfTenIsRefused", {{"LOGIN_CALL", {"LOGIN_CALL=ab1cdefghi"}}}, "", false,
         {"LOGIN_CALL value [ab1cdefghi] on line 1 invalid: 10 characters: a callsign of 3 to 8\n"}, {"LOGIN_CALL=["},
         [](const config &e) { EXPECT_EQ(std::string(e.LOGIN_CALL), blanks8()); }},
        {"LoginCallTrailingBlanksAreNotPartOfIt", {{"LOGIN_CALL", {"LOGIN_CALL=ab1cdefg   "}}}, "", true,
         {"LOGIN_CALL=[AB1CDEFG]\n"}, {}, nullptr},
        {"LoginCallKeepsInnerSpace", {{"LOGIN_CALL", {"LOGIN_CALL=ab1 c"}}}, "", false,
         {"LOGIN_CALL value [ab1 c] on line 1 invalid: letters and digits only: a callsign of 3 to 8\n"}, {}, nullptr},
        {"OwnerOfOtherCharactersIsRefused", {{"OWNER", {"OWNER=N0-C!"}}}, "", false,
         {"OWNER value [N0-C!] on line 6 invalid: letters and digits only: the callsign alone, without a module letter, of 3 to 6\n"}, {}, nullptr},
        {"LoginCallWithLeadingSpace", {{"LOGIN_CALL", {"LOGIN_CALL= ab1cd"}}}, "", false,
         {"LOGIN_CALL value [ ab1cd] on line 1 invalid: blanks after the equal sign: write the callsign right after "
          "it\n"},
         {"LOGIN_CALL="},
         [](const config &e) { EXPECT_EQ(std::string(e.LOGIN_CALL), blanks8()); }},
        {"LoginCallOfTwo", {{"LOGIN_CALL", {"LOGIN_CALL=ab"}}}, "", false, {"LOGIN_CALL value [ab] on line 1 invalid: 2 characters: a callsign of 3 to 8\n"}, {},
         [](const config &e) { EXPECT_EQ(std::string(e.LOGIN_CALL), blanks8()); }},
        {"LoginCallEmpty", {{"LOGIN_CALL", {"LOGIN_CALL="}}}, "", false, {"LOGIN_CALL value [] on line 1 invalid: empty: a callsign of 3 to 8\n"}, {}, nullptr},

        // Addresses: a whole IPv4 address, never cut to one
        {"AddressWithTrailingBlanks", {{"MY_TALVEX_IP", {"MY_TALVEX_IP=10.1.2.3 \t"}}}, "", true,
         {"MY_TALVEX_IP=[10.1.2.3]\n"}, {}, [](const config &e) { EXPECT_EQ(peer_host(e.MY_TALVEX_IP), "10.1.2.3"); }},
        {"AddressWithWordsAfterIsRefused", {{"MY_TALVEX_IP", {"MY_TALVEX_IP=10.1.2.3 lan side"}}}, "", false,
         {"MY_TALVEX_IP value [10.1.2.3 lan side] on line 9 invalid: not an IPv4 address such as 192.168.1.10\n"},
         {"MY_TALVEX_IP=["}, [](const config &e) { EXPECT_EQ(peer_host(e.MY_TALVEX_IP), ""); }},
        {"AddressIsNotCutToFifteen", {{"TO_G2_EXTERNAL_IP", {"TO_G2_EXTERNAL_IP=123.123.123.1234567"}}}, "", false,
         {"TO_G2_EXTERNAL_IP value [123.123.123.1234567] on line 11 invalid: not an IPv4 address such as "
          "192.168.1.10\n"},
         {"TO_G2_EXTERNAL_IP=["}, [](const config &e) { EXPECT_EQ(peer_host(e.TO_G2_EXTERNAL_IP), ""); }},
        {"NameIsNoAddress", {{"TO_G2_EXTERNAL_IP", {"TO_G2_EXTERNAL_IP=not-an-address"}}}, "", false,
         {"TO_G2_EXTERNAL_IP value [not-an-address] on line 11 invalid: not an IPv4 address such as 192.168.1.10\n"},
         {}, nullptr},
        {"OctetAbove255IsNoAddress", {{"MY_TALVEX_IP", {"MY_TALVEX_IP=10.1.2.256"}}}, "", false,
         {"MY_TALVEX_IP value [10.1.2.256] on line 9 invalid: not an IPv4 address such as 192.168.1.10\n"}, {}, nullptr},
        {"ThreePartsAreNoAddress", {{"MY_TALVEX_IP", {"MY_TALVEX_IP=10.1.2"}}}, "", false,
         {"MY_TALVEX_IP value [10.1.2] on line 9 invalid: not an IPv4 address such as 192.168.1.10\n"}, {}, nullptr},
        {"AnyAddressIsOneToListenOn", {{"MY_TALVEX_IP", {"MY_TALVEX_IP=0.0.0.0"}}}, "", true, {"MY_TALVEX_IP=[0.0.0.0]\n"},
         {}, nullptr},
        {"EmptyAddressIsRefused", {{"MY_TALVEX_IP", {"MY_TALVEX_IP="}}}, "", false, {"MY_TALVEX_IP value [] on line 9 invalid: not an IPv4 address such as 192.168.1.10\n"},
         {}, nullptr},
        {"AddressStartingWithSpaceIsRefused", {{"TO_G2_EXTERNAL_IP", {"TO_G2_EXTERNAL_IP= 127.0.0.1"}}}, "", false,
         {"TO_G2_EXTERNAL_IP value [ 127.0.0.1] on line 11 invalid: blanks after the equal sign: write the address "
          "right after it\n"},
         {}, nullptr},

        // Paths: unchanged, at most 260 characters, empty accepted
        {"PathOf260", {{"GWYS", {"GWYS=" + std::string(260, 'g')}}}, "", true,
         {"GWYS=[" + std::string(260, 'g') + "]\n"}, {},
         [](const config &e) { EXPECT_EQ(std::string(e.GWYS), std::string(260, 'g')); }},
        {"PathOf261IsRefusedNotCut", {{"GWYS", {"GWYS=" + std::string(261, 'g')}}}, "", false,
         {"GWYS value [" + std::string(80, 'g') + "...] on line 14 invalid: longer than 260 characters\n"}, {"GWYS=["},
         [](const config &e) { EXPECT_STREQ(e.GWYS, ""); }},
        {"EmptyPathAccepted", {{"STATUS_FILE", {"STATUS_FILE="}}}, "", true, {"STATUS_FILE=[]\n"}, {}, nullptr},
        {"PathKeepsSpacesAndEquals", {{"SHELL_BIN", {"SHELL_BIN= /bin/sh -c a=b "}}}, "", true,
         {"SHELL_BIN=[ /bin/sh -c a=b ]\n"}, {}, nullptr},
        {"PercentInValueReachesLogUnchanged", {{"ANNOUNCE_DIR", {"ANNOUNCE_DIR=/srv/%s%d%n"}}}, "", true,
         {"ANNOUNCE_DIR=[/srv/%s%d%n]\n"}, {}, nullptr},

        // LINK_AT_STARTUP: at most 8 characters, a link target (LinkAtStartupIsALinkTarget)
        {"LinkAtStartupOfNineIsRefused", {{"LINK_AT_STARTUP", {"LINK_AT_STARTUP=axrf012bc"}}}, "", false,
         {"LINK_AT_STARTUP value [axrf012bc] on line 22 invalid: at most 8 characters\n"}, {"LINK_AT_STARTUP=["},
         nullptr},
        {"LinkAtStartupTrailingBlanks", {{"LINK_AT_STARTUP", {"LINK_AT_STARTUP=AXRF012B  "}}}, "", true,
         {"LINK_AT_STARTUP=[AXRF012B]\n"}, {}, [](const config &e) { EXPECT_STREQ(e.LINK_AT_STARTUP.call, "XRF012  "); }},
        {"LinkAtStartupEmpty", {{"LINK_AT_STARTUP", {"LINK_AT_STARTUP="}}}, "", true, {"LINK_AT_STARTUP=[]\n"}, {},
         nullptr},
    };
    return cases;
}

// Joins the fixture to the table. GoogleTest makes a new object for each row, so each case starts
// with its own directory, a fresh engine and an empty log, and no row depends on the ones before
// it.
class ConfigCases : public ConfigTest, public ::testing::WithParamInterface<ConfigCase> {};

// Runs one row: writes the edited file, reads it, and compares the verdict, the log lines and the
// configuration. The checks do not stop at the first failure, so one run shows all that is wrong
// with a row.
TEST_P(ConfigCases, Read) {
    const ConfigCase &c = GetParam();
    const bool ok = read(make_config(c.edits, c.extra));
    EXPECT_EQ(ok, c.accepted) << log.dump();
    // The closing line and the verdict have to agree in both directions: it is there when the file
    // is refused and absent when it is accepted.
    EXPECT_EQ(log.has(invalid_line()), !c.accepted);
    const std::vector<std::string> lines = log.lines();
    // Each wanted text must equal a whole line. Neither the order nor the presence of other lines
    // is checked here, so a row lists only the lines it is about.
    for (const std::string &want : c.logged)
        EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << "missing: " << want << "\n" << log.dump();
    // Lines that hold the path are left out of the search, because the name of the temporary
    // directory could happen to contain the unwanted text. This also leaves out the closing
    // "Configuration file ... invalid" line, which the check above covers.
    for (const std::string &bad : c.unlogged)
        for (const std::string &l : lines)
            if (l.find(path) == std::string::npos) {  // the file's own name may hold any letters
                EXPECT_EQ(l.find(bad), std::string::npos) << "unexpected: " << bad << "\n" << log.dump();
            }
    // Calling an empty std::function throws, so rows with nullptr are passed over.
    if (c.check) c.check(cfg());
    expect_no_nul_in_log();
}

// Names each test after its row, as in "Edits/ConfigCases.Read/OwnerOfThree", instead of a bare
// index that would change whenever a row is put in between.
INSTANTIATE_TEST_SUITE_P(Edits, ConfigCases, ::testing::ValuesIn(config_cases()),
                         [](const ::testing::TestParamInfo<ConfigCase> &i) { return std::string(i.param.name); });

// ---- The comment rule, as every reader of such files takes it ----

TEST(StripComment, CutsWhatFollowsABlankHashAndKeepsAHashInAValue) {
    // A # starts a comment at the beginning of the line or after a blank or tab, and the blanks
    // before it are cut too. In "KEY=a#b # c # d" the first # follows a letter and stays, and the
    // second ends the value. Blanks at the end of a line without a comment stay as they are,
    // because a path may need them. The flag tells whether a comment was cut, so it is false even
    // for the empty line.
    const struct {
        const char *line, *left;
        bool cut;
    } cases[] = {
        {"# all of it", "", true},
        {" \t#indented", "", true},
        {"RMT_XRF_PORT=30001   # XRF", "RMT_XRF_PORT=30001", true},
        {"KEY=v\t#tab", "KEY=v", true},
        {"MQTT_PASSWORD=s3cr#t", "MQTT_PASSWORD=s3cr#t", false},
        {"KEY=#first", "KEY=#first", false},
        {"KEY=a#b # c # d", "KEY=a#b", true},
        {"KEY=value  ", "KEY=value  ", false},
        {"", "", false},
    };
    for (const auto &c : cases) {
        // strip_comment() shortens the line where it stands, so it needs a buffer it may write to,
        // not the literal from the table. The longest row is well below 64 characters, so none is
        // cut by the copy.
        char line[64];
        std::snprintf(line, sizeof line, "%s", c.line);
        EXPECT_EQ(strip_comment(line), c.cut) << c.line;
        EXPECT_STREQ(line, c.left) << c.line;
    }
}

// ---- LINK_AT_STARTUP: the local module and a link target, or nothing ----

// A value that names no link refuses the file, with the line and why, as an invalid HOME_x
// does: passed over at start-up, it would leave the module unlinked without a word.
TEST_F(ConfigTest, LinkAtStartupIsALinkTarget) {
    // One value and its outcome. In a refused row the last three fields are only filled in and are
    // not compared.
    struct Case {
        const char *value;
        const char *refusal;  // nullptr: taken
        char local_module;    // what is taken; 0: no link at start-up
        const char *call;
        char module;
    };
    // The two refusals tell which half is wrong: this one when the first character is not a local
    // module, the next when the local module is fine but what follows is no target.
    const char *LOCAL = "the local module A, B or C first, such as BXRF001A";
    const char *TARGET = "the local module, a system of the gateway list and its module, such as BXRF001A";
    // "CK1ABC A" and "CK1ABCB" give the same link: C, then K1ABC padded to eight, then the last
    // character as the module. "XRF001A" fails on its first letter, since X is no local module,
    // and " BXRF01A" fails there on its blank. "A" alone has its local module, so it is the target
    // that is reported as wrong. A value of blanks counts as empty and means no link.
    const Case cases[] = {
        {"BXRF001A", nullptr, 'B', "XRF001  ", 'A'},
        {"CK1ABC A", nullptr, 'C', "K1ABC   ", 'A'},  // padded as on the air
        {"CK1ABCB", nullptr, 'C', "K1ABC   ", 'B'},   // or not, as talvexctl takes it
        {"ADCS001C ", nullptr, 'A', "DCS001  ", 'C'},
        {"", nullptr, 0, "", 0},
        {"   ", nullptr, 0, "", 0},
        {"AXRF001", TARGET, 0, "", 0},  // no remote module
        {"XRF001A", LOCAL, 0, "", 0},   // no local module
        // In either case, as the homes take it.
        {"bxrf001a", nullptr, 'B', "XRF001  ", 'A'},
        {"Bxrf001A", nullptr, 'B', "XRF001  ", 'A'},
        {"BXRF001a", nullptr, 'B', "XRF001  ", 'A'},
        {"DXRF001A", LOCAL, 0, "", 0},
        {"AXRF001D", TARGET, 0, "", 0},
        {" BXRF01A", LOCAL, 0, "", 0},
        {"AXRF 01A", TARGET, 0, "", 0},
        {"AXR/01A", TARGET, 0, "", 0},
        {"AXYA", TARGET, 0, "", 0},  // no listed system has a callsign of two
        {"A", TARGET, 0, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("[") + c.value + "]");
        // Without the reset, the link from the row before could still be in the configuration, and
        // a row that should give none would be compared with it.
        engine_fresh();
        log.clear();
        const bool taken = read(make_config({{"LINK_AT_STARTUP", {std::string("LINK_AT_STARTUP=") + c.value}}}));
        EXPECT_EQ(taken, c.refusal == nullptr) << log.dump();
        if (c.refusal) {
            EXPECT_TRUE(log.has(std::string("LINK_AT_STARTUP value [") + c.value + "] on line 22 invalid: " + c.refusal +
                                "\n"))
                << log.dump();
            EXPECT_TRUE(log.has(invalid_line()));
            // What the field holds after a refusal is not checked: the file is refused and there
            // is no link to compare.
            continue;
        }
        const link_target &t = cfg().LINK_AT_STARTUP;
        // An empty target and a module of 0 have to go together, so that code can ask empty()
        // without looking at the parts.
        EXPECT_EQ(t.empty(), c.module == 0);
        EXPECT_EQ(t.local_module, c.local_module);
        EXPECT_STREQ(t.call, c.call);
        EXPECT_EQ(t.module, c.module);
    }
}

// ---- Booleans: Y or N by the first character; anything else is refused, not read as N ----

TEST_F(ConfigTest, BooleansAreYOrN) {
    // The last field has a meaning only when the value is accepted. After a refusal the test
    // compares with the value from before the read.
    struct BoolValue {
        const char *value;
        bool accepted;
        bool expect;
    };
    // Only the first character decides, so "YES please" is a Y. It has to be a capital and stand
    // right after the equal sign: "y" and " Y" are refused, and so are "1", "true" and the empty
    // value.
    const BoolValue values[] = {
        {"Y", true, true},    {"Yes", true, true},   {"YES please", true, true}, {"N", true, false},
        {"No", true, false},  {"y", false, false},   {"yes", false, false},      {" Y", false, false},
        {"1", false, false},  {"true", false, false}, {"", false, false},
    };
    // Pointers to members let one loop set and check five different fields of the configuration
    // through the key's name.
    const std::pair<const char *, bool config::*> keys[] = {
        {"ONLY_ADMIN_LOGIN", &config::ONLY_ADMIN_LOGIN}, {"ONLY_LINK_UNLINK", &config::ONLY_LINK_UNLINK},
        {"QSO_DETAILS", &config::QSO_DETAILS},           {"RPTR_ACK", &config::RPTR_ACK},
        {"ANNOUNCE", &config::ANNOUNCE},
    };
    for (const auto &k : keys) {
        // The line number expected in the message is the key's place in BASE, counted from 1. The
        // edit swaps one line for one, so it stays valid. The search has no end check and relies
        // on each key of the list being in BASE.
        int line_no = 1;
        while (BASE[line_no - 1].first != k.first) ++line_no;
        for (const BoolValue &v : values) {
            SCOPED_TRACE(std::string(k.first) + "=" + v.value);
            for (const bool before : {false, true}) {  // so a value left unset would show
                engine_fresh();
                // Has to come after engine_fresh(), which would otherwise put the field back to
                // its default and make both rounds the same.
                configure([&](config &cf) { cf.*k.second = before; });
                log.clear();
                EXPECT_EQ(read(make_config({{k.first, {std::string(k.first) + "=" + v.value}}})), v.accepted)
                    << log.dump();
                // An accepted value must win over either start value: "N" has to turn true into
                // false and leave false alone. A refused value must leave the field as it was, and
                // not quietly make it false.
                EXPECT_EQ(cfg().*k.second, v.accepted ? v.expect : before);
                if (v.accepted) {
                    // The echo shows the character that decided, not the text: "Yes" is logged as
                    // [Y].
                    EXPECT_TRUE(log.has(std::string(k.first) + "=[" + v.value[0] + "]\n")) << log.dump();
                } else {
                    // A refusal shows the whole value as written, so "yes" appears in full and the
                    // empty value as [].
                    EXPECT_TRUE(log.has(std::string(k.first) + " value [" + v.value + "] on line " +
                                        std::to_string(line_no) + " invalid: Y or N\n"))
                        << log.dump();
                }
                expect_no_nul_in_log();
            }
        }
    }
}

// ---- Integers: a whole number, with the two delay rules; ports 1 to 65535 ----

TEST_F(ConfigTest, IntegersAreWholeNumbers) {
    // One value for one integer key. The refusal has a default, so accepted rows can leave it out.
    // In rows that give one, the expected number is not looked at.
    struct IntCase {
        const char *key;
        const char *value;
        int config::*field;
        int expect;
        const char *refusal = nullptr;  // the reason logged when the value is refused
    };
    const char *NaN = "not a whole number";
    const char *PORT = "a port is 1 to 65535";
    // Each key has its own way with numbers out of range. Delays below 1 become a default, 20 for
    // DELAY_BETWEEN and 1 for DELAY_BEFORE, while those above 1000 or 60 are refused. Ports are
    // refused on both sides, 0 included. MAX_DONGLES takes any value an int can hold. Blanks
    // around a number and a leading plus are accepted, but other text after the digits is not.
    const IntCase cases[] = {
        {"DELAY_BETWEEN", "0", &config::DELAY_BETWEEN, 20},
        {"DELAY_BETWEEN", "-5", &config::DELAY_BETWEEN, 20},
        {"DELAY_BETWEEN", "1", &config::DELAY_BETWEEN, 1},
        {"DELAY_BETWEEN", "  15 ", &config::DELAY_BETWEEN, 15},
        {"DELAY_BETWEEN", "abc", &config::DELAY_BETWEEN, 0, NaN},
        {"DELAY_BETWEEN", "  15ms", &config::DELAY_BETWEEN, 0, NaN},
        {"DELAY_BEFORE", "-3", &config::DELAY_BEFORE, 1},
        {"DELAY_BEFORE", "0", &config::DELAY_BEFORE, 1},
        {"DELAY_BEFORE", "7", &config::DELAY_BEFORE, 7},
        {"DELAY_BEFORE", "", &config::DELAY_BEFORE, 0, NaN},
        {"DELAY_BEFORE", "-", &config::DELAY_BEFORE, 0, NaN},
        {"DELAY_BEFORE", "99999999999", &config::DELAY_BEFORE, 0, "out of range: at most 60 (below 1 means 1)"},
        // Read well, but a pause that never ends: the range is stated.
        {"DELAY_BEFORE", "2147483647", &config::DELAY_BEFORE, 0, "out of range: at most 60 (below 1 means 1)"},
        {"DELAY_BEFORE", "60", &config::DELAY_BEFORE, 60},
        {"DELAY_BETWEEN", "1001", &config::DELAY_BETWEEN, 0, "out of range: at most 1000 (below 1 means 20)"},
        {"RMT_XRF_PORT", "abc", &config::RMT_XRF_PORT, 0, NaN},
        {"RMT_XRF_PORT", "70000", &config::RMT_XRF_PORT, 0, PORT},
        {"RMT_REF_PORT", "99999", &config::RMT_REF_PORT, 0, PORT},  // would wrap to 34463
        {"RMT_REF_PORT", "+20002", &config::RMT_REF_PORT, 20002},
        {"RMT_REF_PORT", "+20002x", &config::RMT_REF_PORT, 0, NaN},
        {"MY_TALVEX_PORT", "65536", &config::MY_TALVEX_PORT, 0, PORT},
        {"MY_TALVEX_PORT", "65535", &config::MY_TALVEX_PORT, 65535},
        {"MY_TALVEX_PORT", "\t18999", &config::MY_TALVEX_PORT, 18999},
        {"TO_G2_EXTERNAL_PORT", "0", &config::TO_G2_EXTERNAL_PORT, 0, PORT},  // sends to no port
        {"TO_G2_EXTERNAL_PORT", "-1", &config::TO_G2_EXTERNAL_PORT, 0, PORT},
        {"TO_G2_EXTERNAL_PORT", "99999999999", &config::TO_G2_EXTERNAL_PORT, 0, PORT},
        {"TO_G2_EXTERNAL_PORT", "4 0000", &config::TO_G2_EXTERNAL_PORT, 0, NaN},  // never read as 4
        {"MAX_DONGLES", "-1", &config::MAX_DONGLES, -1},  // no limit
        {"MAX_DONGLES", "0", &config::MAX_DONGLES, 0},
        {"MAX_DONGLES", "99999999999", &config::MAX_DONGLES, 0,
         "out of range: a whole number from -2147483648 to 2147483647"},
    };
    for (const IntCase &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        engine_fresh();
        log.clear();
        // Read after the reset, so this is the default, which a refused value has to leave in
        // place.
        const int before = cfg().*c.field;
        EXPECT_EQ(read(make_config({{c.key, {std::string(c.key) + "=" + c.value}}})), c.refusal == nullptr)
            << log.dump();
        if (c.refusal) {
            // Finds the key's line in BASE, counted from 1, as the boolean test does. It works
            // because the edit replaces one line with one, and it needs the key to be in BASE.
            int line_no = 1;
            while (BASE[line_no - 1].first != c.key) ++line_no;
            // A refused number must not be stored in part: "4 0000" may not leave 4 behind, nor "
            // 15ms" leave 15.
            EXPECT_EQ(cfg().*c.field, before);
            EXPECT_TRUE(log.has(std::string(c.key) + " value [" + c.value + "] on line " + std::to_string(line_no) +
                                " invalid: " + c.refusal + "\n"))
                << log.dump();
            EXPECT_TRUE(log.has(invalid_line()));
            continue;
        }
        EXPECT_EQ(cfg().*c.field, c.expect);
        // The log shows the number in use and not the text of the file. "DELAY_BETWEEN=-5" is
        // echoed as [20] and "RMT_REF_PORT=+20002" as [20002], so a replaced value can be seen
        // there.
        EXPECT_TRUE(log.has(std::string(c.key) + "=[" + std::to_string(c.expect) + "]\n")) << log.dump();
    }
}

}  // namespace
