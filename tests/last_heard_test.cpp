// The last-heard lists: 39 stations, the newest kept, and the exact eviction rules.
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

    // Every dt_lh_list entry names a station whose lh_list value is that entry's key.
    void expect_lists_agree() const {
        const Engine &e = E();
        for (const auto &kv : e.dt_lh_list) {
            auto it = e.lh_list.find(kv.second);
            ASSERT_NE(it, e.lh_list.end()) << kv.second;
            EXPECT_EQ(it->second, kv.first);
        }
    }
};

TEST_F(LastHeardTest, FortyStationsLeaveTheLast39) {
    for (int i = 1; i <= 40; ++i) {
        heard(call8("ST", i));
        FakeClock::advance(1);
    }
    const Engine &e = E();
    EXPECT_EQ(e.lh_list.size(), 39u);
    EXPECT_EQ(e.dt_lh_list.size(), 39u);
    EXPECT_EQ(e.lh_list.count(call8("ST", 1)), 0u);
    for (int i = 2; i <= 40; ++i) EXPECT_EQ(e.lh_list.count(call8("ST", i)), 1u) << i;
    EXPECT_EQ(e.lh_list.at(call8("ST", 40)), std::to_string(T0 + 39) + "=XRF012 B");
    EXPECT_EQ(e.dt_lh_list.begin()->second, call8("ST", 2));
    EXPECT_EQ(e.dt_lh_list.rbegin()->second, call8("ST", 40));
    expect_lists_agree();
}

TEST_F(LastHeardTest, RepeatMovesToNewestAndKeepsTheSize) {
    for (int i = 1; i <= 39; ++i) {
        heard(call8("ST", i));
        FakeClock::advance(1);
    }
    const std::string old_v = E().lh_list.at(call8("ST", 5));
    heard(call8("ST", 5), "REF001 C");
    const Engine &e = E();
    EXPECT_EQ(e.lh_list.size(), 39u);
    EXPECT_EQ(e.dt_lh_list.size(), 39u);
    EXPECT_EQ(e.dt_lh_list.count(old_v), 0u);
    EXPECT_EQ(e.lh_list.at(call8("ST", 5)), std::to_string(T0 + 39) + "=REF001 C");
    EXPECT_EQ(e.dt_lh_list.rbegin()->second, call8("ST", 5));
    expect_lists_agree();

    // New stations push out the oldest ones in time order; the repeated one is now young.
    for (int i = 1; i <= 5; ++i) {
        FakeClock::advance(1);
        heard(call8("NW", i));
    }
    for (int i : {1, 2, 3, 4, 6}) EXPECT_EQ(e.lh_list.count(call8("ST", i)), 0u) << i;
    EXPECT_EQ(e.lh_list.count(call8("ST", 5)), 1u);
    EXPECT_EQ(e.lh_list.size(), 39u);
    EXPECT_EQ(e.dt_lh_list.size(), 39u);
    expect_lists_agree();
}

// The rpt field is taken as 8 characters, and the time is that of the clock.
TEST_F(LastHeardTest, ValueIsTimeAndEightCharactersOfTheRepeaterField) {
    heard(call8("ST", 1), "XRF012 BEYOND");
    EXPECT_EQ(E().lh_list.at(call8("ST", 1)), std::to_string(T0) + "=XRF012 B");
    EXPECT_EQ(E().dt_lh_list.at(std::to_string(T0) + "=XRF012 B"), call8("ST", 1));
}

// Two stations in one second through one repeater field share a time-and-repeater text.
TEST_F(LastHeardTest, SameSecondCollision) {
    const Engine &e = E();
    const std::string v0 = std::to_string(T0) + "=XRF012 B";
    heard(call8("AA", 1));
    heard(call8("BB", 2));
    EXPECT_EQ(e.lh_list.size(), 2u);
    EXPECT_EQ(e.lh_list.at(call8("AA", 1)), v0);  // the first keeps its entry
    EXPECT_EQ(e.lh_list.at(call8("BB", 2)), v0);
    EXPECT_EQ(e.dt_lh_list, (std::map<std::string, std::string>{{v0, call8("BB", 2)}}));

    // Another repeater field in the same second is a text of its own.
    heard(call8("CC", 3), "REF001 C");
    EXPECT_EQ(e.dt_lh_list.size(), 2u);

    // The first station heard again removes the shared entry, which named the second.
    FakeClock::advance(1);
    heard(call8("AA", 1));
    EXPECT_EQ(e.dt_lh_list.count(v0), 0u);
    EXPECT_EQ(e.lh_list.at(call8("BB", 2)), v0);
    EXPECT_EQ(e.dt_lh_list.size(), 2u);
    EXPECT_EQ(e.lh_list.size(), 3u);
}

// When the oldest time entry names a station no longer listed, the first station by
// callsign goes instead, and the stale time entry leaves once the list is over 39.
TEST_F(LastHeardTest, StaleOldestEntryEvictsTheFirstCallsign) {
    const Engine &e = E();
    heard(call8("ZZ", 1));  // ZZ01 and ZZ02 collide: only ZZ02 has a time entry
    heard(call8("ZZ", 2));
    for (int i = 3; i <= 38; ++i) {
        FakeClock::advance(1);
        heard(call8("MM", i));
    }
    FakeClock::advance(1);
    heard(call8("AA", 39));  // the newest station, first by callsign
    ASSERT_EQ(e.lh_list.size(), 39u);
    ASSERT_EQ(e.dt_lh_list.size(), 38u);

    // The oldest time entry names ZZ02: it leaves lh_list, its time entry stays.
    FakeClock::advance(1);
    heard(call8("XX", 1));
    EXPECT_EQ(e.lh_list.count(call8("ZZ", 2)), 0u);
    EXPECT_EQ(e.lh_list.count(call8("ZZ", 1)), 1u);
    EXPECT_EQ(e.dt_lh_list.begin()->second, call8("ZZ", 2));
    EXPECT_EQ(e.lh_list.size(), 39u);
    EXPECT_EQ(e.dt_lh_list.size(), 39u);

    // ZZ02 is not listed any more: the first callsign, AA39, goes; the stale entry is dropped.
    FakeClock::advance(1);
    heard(call8("XX", 2));
    EXPECT_EQ(e.lh_list.count(call8("AA", 39)), 0u);
    EXPECT_EQ(e.lh_list.count(call8("ZZ", 1)), 1u);
    EXPECT_EQ(e.lh_list.count(call8("XX", 2)), 1u);
    EXPECT_EQ(e.dt_lh_list.begin()->second, call8("MM", 3));
    EXPECT_EQ(e.lh_list.size(), 39u);
    EXPECT_EQ(e.dt_lh_list.size(), 39u);
}

}  // namespace
