// SPDX-License-Identifier: GPL-2.0-or-later
// The last-heard table: 39 stations, newest first, each once.
#include <cstdio>

#include "core/last_heard.h"
#include "fixture.h"

namespace {

constexpr time_t T0 = 1700000000;

std::string call8(const char *prefix, int i) {
    char buf[16];
    snprintf(buf, sizeof buf, "%s%02d", prefix, i);
    std::string s(buf);
    s.resize(8, ' ');
    return s;
}

class LastHeardTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine_fresh();
        FakeClock::install(T0);
    }
    void TearDown() override { FakeClock::uninstall(); }

    void heard(const std::string &my, const char *rpt = "XRF012 B") {
        ASSERT_EQ(my.size(), 8u);
        update_lh(my.c_str(), rpt);
    }

    // The table's callsigns, newest first.
    static std::vector<std::string> order() {
        std::vector<std::string> v;
        const last_heard_table &t = E().last_heard;
        for (int i = 0; i < t.count; ++i) v.push_back(t.entries[i].call);
        return v;
    }
};

TEST_F(LastHeardTest, FortyStationsLeaveTheLast39) {
    for (int i = 1; i <= 40; ++i) {
        heard(call8("ST", i));
        FakeClock::advance(1);
    }
    EXPECT_EQ(E().last_heard.count, 39);
    EXPECT_EQ(heard_as(call8("ST", 1).c_str()), "");
    for (int i = 2; i <= 40; ++i) EXPECT_NE(heard_as(call8("ST", i).c_str()), "") << i;
    EXPECT_EQ(heard_as(call8("ST", 40).c_str()), std::to_string(T0 + 39) + "=XRF012 B");
    const std::vector<std::string> o = order();
    EXPECT_EQ(o.front(), call8("ST", 40));
    EXPECT_EQ(o.back(), call8("ST", 2));
}

TEST_F(LastHeardTest, RepeatMovesOnlyThatStationToNewestAndKeepsTheSize) {
    for (int i = 1; i <= 39; ++i) {
        heard(call8("ST", i));
        FakeClock::advance(1);
    }
    heard(call8("ST", 5), "REF001 C");
    EXPECT_EQ(E().last_heard.count, 39);
    EXPECT_EQ(heard_as(call8("ST", 5).c_str()), std::to_string(T0 + 39) + "=REF001 C");
    std::vector<std::string> expected = {call8("ST", 5)};
    for (int i = 39; i >= 1; --i)
        if (i != 5) expected.push_back(call8("ST", i));
    EXPECT_EQ(order(), expected);

    // New stations push out the oldest ones; the repeated one is now young.
    for (int i = 1; i <= 5; ++i) {
        FakeClock::advance(1);
        heard(call8("NW", i));
    }
    for (int i : {1, 2, 3, 4, 6}) EXPECT_EQ(heard_as(call8("ST", i).c_str()), "") << i;
    EXPECT_NE(heard_as(call8("ST", 5).c_str()), "");
    EXPECT_EQ(E().last_heard.count, 39);
}

// The rpt field is taken as 8 characters, the time is that of the wall clock, the module
// is the repeater field's eighth character.
TEST_F(LastHeardTest, EntryIsTimeEightCharactersOfTheRepeaterFieldAndItsModule) {
    heard(call8("ST", 1), "XRF012 BEYOND");
    EXPECT_EQ(heard_as(call8("ST", 1).c_str()), std::to_string(T0) + "=XRF012 B");
    EXPECT_EQ(E().last_heard.entries[0].module, 'B');
}

// Two stations heard through one repeater in the same second are both kept, in the order
// heard; hearing one again moves only that one. (A sender could otherwise wipe stations
// from the list at will.)
TEST_F(LastHeardTest, TwoStationsInOneSecondAreBothKept) {
    heard(call8("AA", 1));
    heard(call8("BB", 2));
    EXPECT_EQ(order(), (std::vector<std::string>{call8("BB", 2), call8("AA", 1)}));
    EXPECT_EQ(heard_as(call8("AA", 1).c_str()), std::to_string(T0) + "=XRF012 B");
    EXPECT_EQ(heard_as(call8("BB", 2).c_str()), std::to_string(T0) + "=XRF012 B");

    heard(call8("CC", 3), "REF001 C");
    heard(call8("AA", 1));
    EXPECT_EQ(order(), (std::vector<std::string>{call8("AA", 1), call8("CC", 3), call8("BB", 2)}));
    EXPECT_EQ(E().last_heard.count, 3);
}

// The wall clock only dates the entries: stepped back, the order stays the order heard.
TEST_F(LastHeardTest, DateStepChangesOnlyTheShownTime) {
    heard(call8("AA", 1));
    FakeClock::step_wall(-3 * 3600);
    heard(call8("BB", 2));
    EXPECT_EQ(order(), (std::vector<std::string>{call8("BB", 2), call8("AA", 1)}));
    EXPECT_EQ(heard_as(call8("BB", 2).c_str()), std::to_string(T0 - 3 * 3600) + "=XRF012 B");
}

}  // namespace
