// SPDX-License-Identifier: GPL-2.0-or-later
// The access list: what a line may say, and which rule decides for a callsign or an address.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/access_list.h"

namespace {

// Checks the access list from its text to its decisions, mostly with tables of cases. Each table
// row goes through access_parse into a list of its own, and the matching tests then hand the first
// rule's pattern or network to access_call_matches or access_addr_matches. The last test instead
// keeps one list of four rules for all its cases, because both the order of the rules and their
// running match counts are under test.
struct LineCase {
    std::string text;
    int bad_line;        // 0: taken
    const char *reason;  // a part of the fault's reason
    size_t rules;        // rules taken when good
};

TEST(AccessListParse, GoodAndBadLinesNamedByNumber) {
    const LineCase cases[] = {
        {"", 0, "", 0},
        {"# only a comment\n\n   \n", 0, "", 0},
        {"deny K1BAD\nallow *\n", 0, "", 2},
        {"  DENY k1bad   # a comment after a blank\r\n", 0, "", 1},
        {"deny 203.0.113.7\ndeny 203.0.113.0/24\ndeny 2001:db8::/32\ndeny ::1\n", 0, "", 4},
        {"deny 0.0.0.0/0\n", 0, "", 1},
        {"deny K1B?D\ndeny K*\n", 0, "", 2},
        {"deny K1BAD\nblock K2BAD\n", 2, "is not allow or deny", 0},
        {"deny\n", 1, "needs a callsign pattern or an address", 0},
        {"deny K1BAD K2BAD\n", 1, "one pattern a line", 0},
        {"\n\ndeny K1#BAD\n", 3, "only letters, digits", 0},       // '#' inside a word is part of it
        {"deny K1-BAD\n", 1, "only letters, digits", 0},
        {"deny ABCDEFGHIJKLMNOPQ\n", 1, "longer than 16", 0},
        {"deny 203.0.113.0/33\n", 1, "from 0 to 32", 0},
        {"deny 2001:db8::/129\n", 1, "from 0 to 128", 0},
        {"deny 203.0.113.0/\n", 1, "prefix length", 0},
        {"deny 203.0.113.0/2x\n", 1, "prefix length", 0},
        {"deny 203.0.113.7/24\n", 1, "bits set past its prefix", 0},  // a typo, not a wider net
        {"deny 203.0.113\n", 1, "not an IPv4 or IPv6 address", 0},
        {"deny 300.1.1.1\n", 1, "not an IPv4 or IPv6 address", 0},
        {"deny fe80::1%eth0\n", 1, "not an IPv4 or IPv6 address", 0},
        {std::string("deny K1BAD\nallow \0x\n", 21), 2, "NUL", 0},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.text);
        access_list list;
        access_fault fault;
        const bool ok = access_parse(c.text, list, fault);
        if (c.bad_line == 0) {
            EXPECT_TRUE(ok) << fault.line_no << ": " << fault.reason;
            EXPECT_EQ(list.rules.size(), c.rules);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(fault.line_no, c.bad_line);
            // Only a part of the reason is compared, so the wording around it may change without
            // breaking the case.
            EXPECT_NE(fault.reason.find(c.reason), std::string::npos) << fault.reason;
        }
    }
}

struct CallCase {
    const char *pattern;
    const char *call;  // an 8-character field as frames carry it
    bool matches;
};

// A pattern has to cover the whole first word, which ends at a blank, a NUL or the end of the
// field. '?' stands for exactly one character, so K1B?D takes K1BXD but not K1BD, while '*' takes
// a run of them: in *1*D against K1BAD the two stars take K and BA.
TEST(AccessListMatch, CallsignPatternsOnTheFirstWord) {
    const CallCase cases[] = {
        {"K1BAD", "K1BAD  B", true},  // the module letter is not part of the callsign
        {"K1BAD", "k1bad   ", true},
        {"K1BAD", "K1BADX  ", false},
        {"K1BAD", "K1BA    ", false},
        {"K1B?D", "K1BXD   ", true},
        {"K1B?D", "K1BD    ", false},
        {"K*", "K1ABC   ", true},
        {"K*", "W1ABC   ", false},
        {"*BAD", "K1BAD   ", true},
        {"*BAD", "K1BADA  ", false},
        {"*1*D", "K1BAD   ", true},
        {"*", "N0CALL  ", true},
        {"*", "        ", false},  // a blank callsign is nobody's
        {"K1BAD", "K1BAD\0\0\0", true},
        {"K1BADX", "K1BADXYZ", false},  // never past the field's 8 characters
    };
    for (const CallCase &c : cases) {
        // The length is given so that the trace shows all 8 characters, also for the field filled
        // with zero bytes.
        SCOPED_TRACE(std::string(c.pattern) + " / " + std::string(c.call, 8));
        access_list list;
        access_fault fault;
        // Stops the case when the pattern is refused, as rules[0] below would not exist.
        ASSERT_TRUE(access_parse(std::string("deny ") + c.pattern, list, fault));
        EXPECT_EQ(access_call_matches(list.rules[0].pattern, c.call, 8), c.matches);
    }
}

struct AddrCase {
    const char *rule;
    const char *addr;
    bool matches;
};

TEST(AccessListMatch, AddressesWithinTheirPrefix) {
    const AddrCase cases[] = {
        {"203.0.113.7", "203.0.113.7", true},
        {"203.0.113.7", "203.0.113.8", false},
        {"203.0.113.0/24", "203.0.113.255", true},
        {"203.0.113.0/24", "203.0.114.1", false},
        {"203.0.112.0/23", "203.0.113.1", true},
        {"203.0.112.0/23", "203.0.114.1", false},
        {"0.0.0.0/0", "198.51.100.1", true},
        {"0.0.0.0/0", "2001:db8::1", false},  // one family's rule is not the other's
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"2001:db8::/33", "2001:db8:8000::1", false},
        {"fd00::11", "fd00::11", true},
        {"fd00::11", "203.0.113.7", false},
    };
    for (const AddrCase &c : cases) {
        SCOPED_TRACE(std::string(c.rule) + " / " + c.addr);
        access_list list;
        access_fault fault;
        ASSERT_TRUE(access_parse(std::string("deny ") + c.rule, list, fault));
        peer_addr a;
        // The rules here name no port; 1 is given only because peer_parse takes one.
        ASSERT_TRUE(peer_parse(c.addr, 1, a));
        EXPECT_EQ(access_addr_matches(list.rules[0].net, list.rules[0].prefix, a), c.matches);
    }
}

TEST(AccessListMatch, FirstMatchDecidesAndIsCounted) {
    access_list list;
    access_fault fault;
    ASSERT_TRUE(access_parse("allow K1GOOD\n"
                             "deny K1*\n"
                             "allow 203.0.113.9\n"
                             "deny 203.0.113.0/24\n",
                             list, fault));
    // inside falls under the /24 rule alone, allowed under both address rules, and outside under
    // neither.
    peer_addr inside, allowed, outside;
    ASSERT_TRUE(peer_parse("203.0.113.5", 30001, inside));
    ASSERT_TRUE(peer_parse("203.0.113.9", 30001, allowed));
    ASSERT_TRUE(peer_parse("198.51.100.1", 30001, outside));
    struct {
        const char *call;
        const peer_addr *addr;
        int rule_line;  // 0: no rule
    } cases[] = {
        {"K1GOOD  ", &inside, 1},   // the callsign's allow comes first
        {"K1BAD   ", &allowed, 2},  // the callsign's deny comes before the address's allow
        {"W1ABC   ", &allowed, 3},
        {"W1ABC   ", &inside, 4},
        {"W1ABC   ", &outside, 0},  // nothing matches: allowed
        {nullptr, &inside, 4},
        {"K1BAD   ", nullptr, 2},
    };
    for (const auto &c : cases) {
        // A null callsign or address leaves the decision to the other one. A null result means
        // that no rule matched, shown as 0 in the table.
        const access_rule *r = access_decide(list, c.call, 8, c.addr);
        EXPECT_EQ(r ? r->line_no : 0, c.rule_line) << (c.call ? c.call : "(no call)");
    }
    const unsigned long expected[] = {1, 2, 1, 2};
    for (size_t i = 0; i < list.rules.size(); ++i) EXPECT_EQ(list.rules[i].matches, expected[i]) << i;
}

}  // namespace
