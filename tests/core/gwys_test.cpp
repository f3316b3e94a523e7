// SPDX-License-Identifier: GPL-2.0-or-later
// The gateway list loader: its checks in their order, their messages, the keys and payloads.
#include <unistd.h>

#include <cstring>

#include "core/gwys.h"
#include "fixture.h"

namespace {

// Runs load_gwys on small files written for each test, then compares the captured log and the
// engine's gateway list with what those lines should give. SetUp prepares the engine, the
// station's own call and a temporary directory; load writes the text and reads it back through the
// loader. line_messages strips the opening and closing log lines so that a test sees just the
// messages about its entries. The list belongs to the engine, so entries a test puts there before
// loading take part in the duplicate checks and in the final count.
class GwysTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine_fresh();
        // Nine bytes are the eight of the padded call and its terminator. The loader's own-call
        // check meets entries in this padded, upper-case form.
        configure([](config &c) { std::memcpy(c.OWNER, "TE1ST   ", 9); });
        dir = make_temp_dir("talvex_gwys");
        // A fatal failure in SetUp makes gtest skip the test body, so nothing is written to
        // "/gwys.txt" when there is no directory.
        ASSERT_FALSE(dir.empty());
        path = dir + "/gwys.txt";
    }
    // gtest calls this even when an assertion ended the test early, so the directory is not left
    // behind.
    void TearDown() override { remove_temp_dir(dir); }

    // The result tells whether the file could be read, not whether its lines were accepted: a file
    // with nothing but refused lines still gives true.
    bool load(const std::string &text) {
        write_file(path, text);
        return load_gwys(path.c_str());
    }

    // The log lines between "Opened file" and "Added %d gateways".
    std::vector<std::string> line_messages() const {
        std::vector<std::string> l = log.lines();
        EXPECT_GE(l.size(), 3u) << log.dump();
        // ASSERT macros cannot be used in a function that returns a value, so this return keeps
        // the indexing below within the vector after the EXPECT has failed.
        if (l.size() < 3) return {};
        EXPECT_EQ(l[0], "Trying to open file " + path + "\n");
        EXPECT_EQ(l[1], "Opened file " + path + " OK\n");
        // The closing count is dropped without being compared, so tests that care about it look at
        // log.lines().back() themselves.
        return std::vector<std::string>(l.begin() + 2, l.end() - 1);
    }

    // line_messages takes the first captured line to be the loader's own. A test that loads more
    // than once has to clear the log in between.
    LogCapture log;
    std::string dir, path;
};

struct GwyCase {
    // Becomes the last part of the generated test's name, so it has to be unique and made of
    // characters gtest allows there.
    const char *name;
    std::string line;     // one line of the file, without its line end
    std::string message;  // the one message it gives; empty for none
    std::string key;      // the entry it adds; empty for none
    std::string payload;
};

// Lets gtest print a failing case by its name instead of dumping the bytes of the struct.
std::ostream &operator<<(std::ostream &os, const GwyCase &c) { return os << c.name; }

const std::string H70 = std::string(60, 'h') + ".example.o";  // 70 characters
// The cut falls inside the domain: sixty 'h' and then ".exa".
const std::string H64 = H70.substr(0, 64);

const std::vector<GwyCase> &gwy_cases() {
    static const std::vector<GwyCase> cases = {
        {"LowerCaseCallIsUpperCasedAndPadded", "xrf012 xrf012.example.org 30001",
         "Added Call=[XRF012  ], payload=[xrf012.example.org 30001]\n", "XRF012  ", "xrf012.example.org 30001"},
        {"LeadingAndRepeatedSpacesAreSkipped", "   REF001    10.1.2.3   20001  ",
         "Added Call=[REF001  ], payload=[10.1.2.3 20001]\n", "REF001  ", "10.1.2.3 20001"},
        // A word after the port is no remark: the line may mean something else.
        {"ExtraWordsAfterThePortRefuseTheLine", "REF007 127.0.0.9 20001 extra words",
         "Line 1: call [REF007  ] has more after its port ([extra words]), ignored\n", "", ""},
        {"HostOfOtherCharactersIsRefused", "DCS002 not_a_host! 30051",
         "Line 1: call [DCS002  ] has host [not_a_host!], neither an address nor a host name (letters, digits, '-', '_' and '.'), ignored\n", "", ""},
        {"HostInBracketsIsRefused", "REF010 [::1] 20001",
         "Line 1: call [REF010  ] has host [[::1]], in brackets: write the address without them, ignored\n", "", ""},
        {"HostCaseIsKept", "dcs001 Host.Example.ORG 30051", "Added Call=[DCS001  ], payload=[Host.Example.ORG 30051]\n",
         "DCS001  ", "Host.Example.ORG 30051"},
        {"CallOfThree", "abc 1.2.3.4 30001", "Added Call=[ABC     ], payload=[1.2.3.4 30001]\n", "ABC     ",
         "1.2.3.4 30001"},
        {"CallOfEight", "ab1cdefg 1.2.3.4 30001", "Added Call=[AB1CDEFG], payload=[1.2.3.4 30001]\n", "AB1CDEFG",
         "1.2.3.4 30001"},
        {"CallOfTwo", "ab 1.2.3.4 30001", "Line 1: call [ab] is not 3 to 8 characters, ignored\n", "", ""},
        {"CallOfNine", "ab1cdefgh 1.2.3.4 30001", "Line 1: call [ab1cdefgh] is not 3 to 8 characters, ignored\n", "", ""},
        {"TabsAreNotSeparators", "XRF012\t1.2.3.4\t30001", "Line 1: call [XRF012\\x091.2.3.4\\x0930001] is not 3 to 8 characters, ignored\n", "", ""},
        {"LeadingTabBelongsToTheCall", "\txrf01 1.2.3.4 30001", "Added Call=[\\x09XRF01  ], payload=[1.2.3.4 30001]\n",
         "\tXRF01  ", "1.2.3.4 30001"},
        {"TabInsideHostRefusesTheLine", "XRF012 a\tb 30001",
         "Line 1: call [XRF012  ] has host [a\\x09b], neither an address nor a host name (letters, digits, '-', '_' and '.'), ignored\n", "", ""},
        {"BadCallReportedBeforeMissingHost", "ab", "Line 1: call [ab] is not 3 to 8 characters, ignored\n", "", ""},
        {"OwnCallIsNotLoaded", "te1st 1.2.3.4 30001", "Call [TE1ST   ] will not be loaded\n", "", ""},
        {"OwnCallReportedBeforeMissingHost", "TE1ST", "Call [TE1ST   ] will not be loaded\n", "", ""},
        {"NoHost", "xrf001", "Line 1: call [XRF001  ] has no host, ignored\n", "", ""},
        {"NoHostTrailingSpaces", "xrf001    ", "Line 1: call [XRF001  ] has no host, ignored\n", "", ""},
        {"HostZeroAddress", "xrf001 0.0.0.0 30001", "Line 1: call [XRF001  ] has host 0.0.0.0, which no system answers on, ignored\n", "", ""},
        {"HostZeroReportedBeforeMissingPort", "xrf001 0.0.0.0", "Line 1: call [XRF001  ] has host 0.0.0.0, which no system answers on, ignored\n", "", ""},
        {"HostLongerThanZeroAddressPasses", "xrf001 0.0.0.01 30001", "Added Call=[XRF001  ], payload=[0.0.0.01 30001]\n",
         "XRF001  ", "0.0.0.01 30001"},
        {"HostOf70IsCutTo64", "xrf001 " + H70 + " 30001", "Added Call=[XRF001  ], payload=[" + H64 + " 30001]\n",
         "XRF001  ", H64 + " 30001"},
        {"NoPort", "xrf001 1.2.3.4", "Line 1: call [XRF001  ] has no port, ignored\n", "", ""},
        {"PortOfSix", "xrf001 1.2.3.4 300011", "Line 1: call [XRF001  ] has port [300011], ignored: a port is a number from 1 to 65535\n", "", ""},
        {"PortAbove65535WouldWrap", "xrf001 1.2.3.4 99999", "Line 1: call [XRF001  ] has port [99999], ignored: a port is a number from 1 to 65535\n", "", ""},
        {"PortOf65536", "xrf001 1.2.3.4 65536", "Line 1: call [XRF001  ] has port [65536], ignored: a port is a number from 1 to 65535\n", "", ""},
        {"NegativePort", "xrf001 1.2.3.4 -1",
         "Line 1: call [XRF001  ] has port [-1], ignored: a port is a number from 1 to 65535\n", "", ""},
        {"PortOf65535", "xrf001 1.2.3.4 65535", "Added Call=[XRF001  ], payload=[1.2.3.4 65535]\n", "XRF001  ",
         "1.2.3.4 65535"},
        {"PortOfFiveLetters", "xrf001 1.2.3.4 abcde",
         "Line 1: call [XRF001  ] has port [abcde], ignored: a port is a number from 1 to 65535\n", "", ""},
        {"RemarkAfterAnEntryLeavesItStanding", "xrf001 1.2.3.4 30001 # remark",
         "Added Call=[XRF001  ], payload=[1.2.3.4 30001]\n", "XRF001  ", "1.2.3.4 30001"},
        // Not cut as a remark: the host is read whole, and refused as no host.
        {"HashInsideAFieldIsKept", "xrf001 h#1 30001", "Line 1: call [XRF001  ] has host [h#1], neither an address nor a host name (letters, digits, '-', '_' and '.'), ignored\n", "",
         ""},
        {"CommentLine", "# reflectors", "Comment line:[# reflectors]\n", "", ""},
        {"EmptyLineIsSilent", "", "", "", ""},
        {"SpacesOnlyLineIsSilent", "     ", "", "", ""},
        {"TextAfterCarriageReturnIgnored", "xrf001 1.2.3.4 30001\rjunk # x",
         "Added Call=[XRF001  ], payload=[1.2.3.4 30001]\n", "XRF001  ", "1.2.3.4 30001"},
        {"PercentInHostReachesLogUnchanged", "xrf001 h%s%n 30001",
         "Line 1: call [XRF001  ] has host [h%s%n], neither an address nor a host name (letters, digits, '-', '_' and '.'), ignored\n", "", ""},
    };
    return cases;
}

// Each case is a test of its own with a fresh SetUp, so the many lines that use XRF001 never meet
// as duplicates.
class GwyCases : public GwysTest, public ::testing::WithParamInterface<GwyCase> {};

TEST_P(GwyCases, OneLine) {
    const GwyCase &c = GetParam();
    // Refused and silent lines have to return true as well.
    ASSERT_TRUE(load(c.line + "\n"));
    std::vector<std::string> want;
    // "Line 1: " stands for the file's own name, which the table cannot know.
    if (!c.message.empty())
        want.push_back(c.message.rfind("Line 1: ", 0) == 0 ? "Line 1 of " + path + ": " + c.message.substr(8) : c.message);
    EXPECT_EQ(line_messages(), want);
    if (c.key.empty()) {
        EXPECT_TRUE(E().gwy_list.empty());
        EXPECT_EQ(log.lines().back(), "Added 0 gateways\n");
    } else {
        // Comparing the whole map also catches an extra entry or a key that was not padded.
        EXPECT_EQ(listed_gateways(), (std::map<std::string, std::string>{{c.key, c.payload}}));
        EXPECT_EQ(log.lines().back(), "Added 1 gateways\n");
    }
}

// The case name replaces gtest's running number, giving names such as
// Lines/GwyCases.OneLine/CallOfTwo.
INSTANTIATE_TEST_SUITE_P(Lines, GwyCases, ::testing::ValuesIn(gwy_cases()),
                         [](const ::testing::TestParamInfo<GwyCase> &i) { return std::string(i.param.name); });

TEST_F(GwysTest, EmptyFileAddsNothingAndSucceeds) {
    EXPECT_TRUE(load(""));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Trying to open file " + path + "\n", "Opened file " + path + " OK\n",
                                                     "Added 0 gateways\n"}));
}

TEST_F(GwysTest, MissingFileOrDirectoryFailsAndKeepsTheList) {
    E().gwy_list["XRF001  "] = gateway_at("1.2.3.4", 30001);
    const std::string missing = dir + "/none.txt";
    // Linux lets a directory be opened for reading and fails only when it is read. The log
    // expected here has no "Opened file" line, so the loader has to find that out before it
    // reports success.
    const std::pair<std::string, const char *> cases[] = {{missing, "No such file or directory"}, {dir, "Is a directory"}};
    for (const auto &c : cases) {
        const std::string &p = c.first;
        // Both rounds compare the complete log, so the first round's lines have to go.
        log.clear();
        EXPECT_FALSE(load_gwys(p.c_str()));
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"Trying to open file " + p + "\n", "Failed to open file " + p + "\n",
                                                         std::string("The reason: ") + c.second + "\n"}));
    }
    EXPECT_EQ(E().gwy_list.size(), 1u);
}

// Calls are compared after being put in upper case, so xrf001 meets XRF001. The message names the
// line that holds the call already, and the carriage returns end up in neither payload nor
// message.
TEST_F(GwysTest, DuplicateInOtherCaseKeepsTheFirst) {
    ASSERT_TRUE(load("XRF001 first.example 30001\r\nxrf001 second.example 20001\r\n"));
    EXPECT_EQ(line_messages(), (std::vector<std::string>{"Added Call=[XRF001  ], payload=[first.example 30001]\n",
                                                         "Line 2 of " + path +
                                                             ": call [XRF001  ] is listed already on line 1, ignored\n"}));
    EXPECT_EQ(listed_gateways().at("XRF001  "), "first.example 30001");
}

// A call the list held before this file is refused without a line of this file to point at.
TEST_F(GwysTest, CallHeldBeforeKeepsItsEntry) {
    E().gwy_list["XRF001  "] = gateway_at("9.9.9.9", 30001);
    // The second line is there to show that loading goes on after a refusal.
    ASSERT_TRUE(load("xrf001 1.2.3.4 30001\nXRF002 5.6.7.8 30001\n"));
    EXPECT_EQ(line_messages(), (std::vector<std::string>{"Line 1 of " + path + ": call [XRF001  ] is listed already, ignored\n",
                                                         "Added Call=[XRF002  ], payload=[5.6.7.8 30001]\n"}));
    EXPECT_EQ(listed_gateways().at("XRF001  "), "9.9.9.9 30001");
}

// The count covers the whole list, not only this file's additions; loading does not empty it first.
TEST_F(GwysTest, AddedCountIsTheWholeList) {
    E().gwy_list["REF999  "] = gateway_at("9.9.9.9", 20001);
    // "bad" is long enough for a call but has no host, so it adds nothing: one entry from before
    // and two from the file make three.
    ASSERT_TRUE(load("xrf001 1.2.3.4 30001\nbad\nref001 5.6.7.8 20001\n"));
    EXPECT_EQ(log.lines().back(), "Added 3 gateways\n");
    EXPECT_EQ(E().gwy_list.size(), 3u);
}

// A port that is not a number from 1 to 65535 would make a link to no port at all: such a
// line is refused with its line number and why, and the lines around it load as usual.
// What does load carries the protocol its port means.
TEST_F(GwysTest, UnusablePortsAreRefusedLineByLine) {
    // The key is passed with its padding, because the message shows the call in its
    // eight-character form.
    const auto refused = [this](const char *key, const char *port, int line) {
        return "Line " + std::to_string(line) + " of " + path + ": call [" + key + "] has port [" + port +
               "], ignored: a port is a number from 1 to 65535\n";
    };
    // Each pair is a line and the message it gives. The number passed to refused is the pair's
    // position in the table, so inserting or moving a pair means renumbering those after it. Signs
    // are refused even before a usable number, as in +30001, and so is zero however it is written,
    // but leading zeros alone are fine.
    const std::pair<std::string, std::string> lines[] = {
        {"XRF001 10.0.0.1 abc", refused("XRF001  ", "abc", 1)},
        {"XRF002 10.0.0.2 0", refused("XRF002  ", "0", 2)},
        {"XRF003 10.0.0.3 65536", refused("XRF003  ", "65536", 3)},
        {"XRF004 10.0.0.4 30001x", refused("XRF004  ", "30001x", 4)},
        {"XRF005 10.0.0.5 -1", refused("XRF005  ", "-1", 5)},
        {"XRF006 10.0.0.6 +30001", refused("XRF006  ", "+30001", 6)},
        {"XRF007 10.0.0.7 00000", refused("XRF007  ", "00000", 7)},
        {"XRF008 fd00:7a1::11 30001", "Added Call=[XRF008  ], payload=[fd00:7a1::11 30001]\n"},
        {"DCS009 dcs.example.org 30051", "Added Call=[DCS009  ], payload=[dcs.example.org 30051]\n"},
        {"REF010 10.0.0.10 00080", "Added Call=[REF010  ], payload=[10.0.0.10 00080]\n"},
    };
    std::string text;
    std::vector<std::string> want;
    for (const auto &l : lines) {
        text += l.first + "\n";
        want.push_back(l.second);
    }
    ASSERT_TRUE(load(text));
    EXPECT_EQ(line_messages(), want);
    // The log repeats the port as written, 00080, while the entry holds the number 80. The colons
    // of the IPv6 address are part of the host and separate nothing.
    EXPECT_EQ(listed_gateways(), (std::map<std::string, std::string>{{"XRF008  ", "fd00:7a1::11 30001"},
                                                                     {"DCS009  ", "dcs.example.org 30051"},
                                                                     {"REF010  ", "10.0.0.10 80"}}));
    EXPECT_EQ(E().gwy_list.at("XRF008  ").proto, link_proto::xrf);
    EXPECT_EQ(E().gwy_list.at("DCS009  ").proto, link_proto::dcs);
    // REF010 gets ref although its port is 80, not the 20001 that other REF entries in these tests
    // use.
    EXPECT_EQ(E().gwy_list.at("REF010  ").proto, link_proto::ref);
}

// A line longer than 1019 characters is dropped whole; the lines around it load as usual.
TEST_F(GwysTest, OverlongLineIsDroppedWhole) {
    // 7 + 1006 + 6 = 1019 characters, exactly the longest line accepted.
    const std::string first = "XRF001 " + std::string(1006, 'h') + " 30001";
    ASSERT_EQ(first.size(), 1019u);
    ASSERT_TRUE(load(first + "\n" + first + "XRF002 host2 30002\nXRF003 " + std::string(4000, 'h') + " 30003\nXRF004 h4 30004"));
    const std::string h64(64, 'h');
    EXPECT_EQ(line_messages(), (std::vector<std::string>{"Added Call=[XRF001  ], payload=[" + h64 + " 30001]\n",
                                                         "Line 2 of " + path + " is longer than 1019 characters, ignored\n",
                                                         "Line 3 of " + path + " is longer than 1019 characters, ignored\n",
                                                         "Added Call=[XRF004  ], payload=[h4 30004]\n"}));
    EXPECT_EQ(E().gwy_list.size(), 2u);
    EXPECT_EQ(E().gwy_list.count("XRF002  "), 0u);
}

}  // namespace
