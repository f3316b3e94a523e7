// SPDX-License-Identifier: GPL-2.0-or-later
// The text library every reader of the site's files shares, and the configuration read as a
// function of its text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/text.h"
#include "fixture.h"

namespace {

// Tests of the shared text helpers and of the configuration parser built for the same files. The
// helpers are checked from rows of input and expected output: text_lines splits and numbers lines,
// without_comment and words_of take a line apart, whole_number and callsign8 convert single words.
// parse_config is then run on a complete text with faults added, and the engine's own
// configuration is compared before and after.
struct seen_line {
    int no;
    std::string text;
    bool operator==(const seen_line &o) const { return no == o.no && text == o.text; }
};
// Lets a failed comparison print readable lines; the brackets make empty text and trailing blanks
// visible.
std::ostream &operator<<(std::ostream &os, const seen_line &l) { return os << l.no << ":[" << l.text << "]"; }

TEST(TextLines, NumbersEveryLineAndDropsWhatDoesNotFit) {
    const std::string LONG(12, 'x');
    const struct {
        const char *name;
        std::string text;
        std::vector<seen_line> lines;
        std::vector<std::string> said;  // about the lines too long
    } cases[] = {
        {"blank lines count", "a\n\nb", {{1, "a"}, {2, ""}, {3, "b"}}, {}},
        {"byte-order mark before the first line", "\xEF\xBB\xBFKEY=1\nK=2\n", {{1, "KEY=1"}, {2, "K=2"}}, {}},
        {"a mark later is text", "a\n\xEF\xBB\xBF" "b\n", {{1, "a"}, {2, "\xEF\xBB\xBF" "b"}}, {}},
        {"CR LF and a lone CR end the line", "a\r\nb\rtail\nc", {{1, "a"}, {2, "b"}, {3, "c"}}, {}},
        {"a line too long is dropped whole, not split", "ok\n" + LONG + "\nnext\n", {{1, "ok"}, {3, "next"}},
         {"Line 2 of f.cfg is longer than 10 characters, ignored\n"}},
        {"exactly the limit fits", std::string(10, 'y') + "\n", {{1, std::string(10, 'y')}}, {}},
        {"nothing", "", {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        text_lines lines(c.text, "f.cfg", 10);
        std::vector<std::string> said;
        // Set before the first next(), since a line that is too long is reported while reading
        // passes over it.
        lines.too_long = [&](const std::string &m) { said.push_back(m); };
        std::vector<seen_line> got;
        text_line l;
        while (lines.next(l)) got.push_back({l.no, std::string(l.text)});
        EXPECT_EQ(got, c.lines);
        EXPECT_EQ(said, c.said);
        EXPECT_EQ(lines.dropped(), static_cast<int>(c.said.size()));
    }
}

TEST(TextWords, CommentRuleThenWords) {
    // A # opens a comment only at the start of the line or after a blank or tab, so "a#b" stays
    // one word.
    const struct {
        const char *line;
        std::vector<std::string> words;
    } cases[] = {
        {"XRF001 10.0.0.1 30001   # ours", {"XRF001", "10.0.0.1", "30001"}},
        {"allow\tN0*\t#tab", {"allow", "N0*"}},
        {"name a#b c", {"name", "a#b", "c"}},
        {"   # all comment", {}},
        {"#x y", {}},
        {"", {}},
    };
    for (const auto &c : cases) {
        const std::vector<std::string_view> w = words_of(without_comment(c.line));
        EXPECT_EQ(std::vector<std::string>(w.begin(), w.end()), c.words) << c.line;
    }
}

TEST(TextNumbers, WholeNumbersInARange) {
    // A well-formed number outside the range is told apart from text that is no number, even when
    // it is too big for a long. One leading + is accepted; surrounding blanks and hex are not.
    const struct {
        const char *text;
        number_fault fault;
        long value;
    } cases[] = {
        {"30001", number_fault::none, 30001},   {"+5", number_fault::none, 5},
        {"-1", number_fault::out_of_range, 0},  {"65536", number_fault::out_of_range, 0},
        {"99999999999999999999", number_fault::out_of_range, 0},
        {"30001 ", number_fault::not_a_number, 0}, {" 1", number_fault::not_a_number, 0},
        {"3000a", number_fault::not_a_number, 0},  {"", number_fault::not_a_number, 0},
        {"+", number_fault::not_a_number, 0},      {"0x10", number_fault::not_a_number, 0},
    };
    for (const auto &c : cases) {
        long n = 0;
        EXPECT_EQ(whole_number(c.text, 0, 65535, n), c.fault) << c.text;
        // The value column means something only for rows without a fault.
        if (c.fault == number_fault::none) {
            EXPECT_EQ(n, c.value) << c.text;
        }
    }
}

TEST(TextCallsigns, UpperCaseBlankPaddedToEight) {
    // Eight characters and the terminating zero.
    char out[9] = "KEPT";
    EXPECT_TRUE(callsign8("n0abc", out));
    EXPECT_STREQ(out, "N0ABC   ");
    EXPECT_TRUE(callsign8("xrf001ab", out));
    EXPECT_STREQ(out, "XRF001AB");
    // Nine characters do not fit; the refusal must leave the buffer as the previous call filled
    // it.
    EXPECT_FALSE(callsign8("TOOLONGXX", out));
    EXPECT_STREQ(out, "XRF001AB");
}

// The configuration's reader works on the text alone: what the engine holds is untouched,
// and what it says comes back in order, the problems among it on their own.
TEST(ParseConfig, IsAFunctionOfTheText) {
    config start = config_defaults();
    // A copy, so that a change to the engine's configuration would show in the comparison at the
    // end.
    const config before = cfg();
    std::string text = config_text({}, "/tmp/x", 30001, 20001, 18997, 40000);
    // The generated text already sets RMT_XRF_PORT, so the added line repeats it.
    text = "\xEF\xBB\xBF" + text + "RELINK_SECONDS=900   # quarter\nRMT_XRF_PORT=1\nBOGUS=1\n";
    const config_result r = parse_config(text, "site.cfg", start);
    // A repeated key makes the whole result unusable, yet reading goes on: the values are still
    // filled in and BOGUS, further down, is still counted.
    EXPECT_FALSE(r.usable);
    EXPECT_EQ(r.c.RELINK_SECONDS, 900);
    EXPECT_EQ(r.warnings, 2);  // the mark, named, and BOGUS
    // An ASSERT, because the elements are indexed next.
    ASSERT_EQ(r.problems.size(), 2u);
    EXPECT_NE(r.problems[0].find("Key RMT_XRF_PORT repeated on line "), std::string::npos) << r.problems[0];
    EXPECT_EQ(r.problems[1], "Configuration file site.cfg invalid\n");
    EXPECT_EQ(r.messages.back(), r.problems.back());
    // The mark is named; the first key, behind it, was read as a key and echoed next.
    ASSERT_GE(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[0], "line 1: the file begins with a UTF-8 byte-order mark, skipped (an editor may have added it)\n");
    // rfind with position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(r.messages[1].rfind("OWNER=[", 0), 0u) << r.messages[1];
    EXPECT_EQ(cfg().RELINK_SECONDS, before.RELINK_SECONDS);
    EXPECT_STREQ(cfg().OWNER, before.OWNER);
}

}  // namespace
