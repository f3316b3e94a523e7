// SPDX-License-Identifier: GPL-2.0-or-later
// The watch driven by hand: ticks and pauses on a fake clock, lookups answered
// by the test, scripts recorded instead of started.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "watch.h"

namespace {

// An answer of both queries: the addresses of each family (empty: the name has none).
Lookup answer(const std::string &ipv4, const std::string &ipv6 = "") {
    return Lookup{!ipv4.empty() || !ipv6.empty(), {true, ipv4, ""}, {true, ipv6, ""}, ""};
}
// Neither family is known. The reason also stands in the lookup's own error, which is the one
// watch_answer reports when ok is false.
Lookup failure(const std::string &why) { return Lookup{false, {false, "", why}, {false, "", why}, why}; }
// The AAAA query failed while the A query answered, or the other way round.
Lookup aaaa_failed(const std::string &ipv4) {
    // ok stays true because one family answered. With known false, watch_answer keeps the stored
    // IPv6 text instead of taking the empty one for a removed record.
    return Lookup{true, {true, ipv4, ""}, {false, "", "no answer within 5 seconds"}, ""};
}
Lookup a_failed(const std::string &ipv6) {
    return Lookup{true, {false, "", "DNS server refused query"}, {true, ipv6, ""}, ""};
}

// One call of the start_script hook, with the watch's state copied at that moment. The copies let
// a test prove that the new address was stored before the first script ran, which the final state
// could not show.
struct Started {
    std::string path;
    std::string old_ip_then;       // old_ip when the script started
    std::string last_change_then;  // time of change when the script started
    int64_t at;
};

class WatchLogic : public ::testing::Test {
protected:
    void SetUp() override {
        w.settings.WATCH_HOST = "site.dyn.example";
        w.settings.START_KORIMO = "/site/start_korimo";
        w.settings.START_TALVEX = "/site/start_talvex";
        w.settings.STOP_KORIMO = "/site/stop_korimo";
        w.settings.STOP_TALVEX = "/site/stop_talvex";
        // Only counts the request. The lookup stays open until the test itself calls watch_answer,
        // and until then ticks are not counted.
        w.hooks.begin_query = [this] { ++queries; };
        w.hooks.start_script = [this](const std::string &path, std::string *why) {
            // Recorded before the check for the missing script, so a start that fails appears in
            // started as well.
            started.push_back({path, w.old_ip, w.last_change, now});
            if (path == missing) {
                *why = "No such file or directory";
                return false;
            }
            return true;
        };
        w.hooks.time_of_day = [] { return std::string("12:34:56"); };
        w.hooks.report = [this](WatchEvent e, const std::string &line) {
            // A tick's line is the bare count, so it converts to a number; the lines of other
            // events are kept as text.
            if (e == WatchEvent::Tick) ticks.push_back(std::stoi(line));
            else lines.push_back(line);
        };
    }

    // Start-up through its pause, then the first query answered.
    void start_up(const Lookup &first) {
        // watch_start runs the first script and stops at the pause. Advancing by exactly that
        // pause ends it, which runs the second script and asks for the query in the same call.
        watch_start(w, now);
        advance(short_pause_ms(w.settings));
        ASSERT_EQ(queries, 1);
        watch_answer(w, first, now);
    }

    void advance(int ms) {
        // Moves the clock without a tick, so pauses can end while the count towards the next query
        // stands still.
        now += ms;
        watch_run_due(w, now);
    }

    // One second of the timer, with whatever pause ends in it.
    void tick() {
        // The due steps run before the tick, so when the last step of a sequence runs in this
        // second, the tick already counts.
        advance(1000);
        watch_tick(w, now);
    }

    // Ticks until the next query is asked for, then answers it.
    void next_query(const Lookup &r) {
        const int before = queries;
        // Allows just enough ticks for a count that begins at 0. A sequence still running would
        // use some of them up without counting, so it has to be finished before this is called.
        for (int i = 0; i < w.settings.QUERY_SECONDS && queries == before; ++i) tick();
        ASSERT_EQ(queries, before + 1);
        watch_answer(w, r, now);
    }

    // Lets any running sequence finish.
    void settle() {
        // The bound ends the loop if a sequence never finishes. With PAUSE_SECONDS at 2 a restart
        // takes nine steps: its pauses end at 2, 7 and 9 seconds, as the one of 4.5 seconds is
        // noticed only at the next full second.
        for (int i = 0; i < 60 && watch_busy(w); ++i) advance(1000);
    }

    std::vector<std::string> paths() const {
        std::vector<std::string> p;
        for (const Started &s : started) p.push_back(s.path);
        return p;
    }

    bool said(const std::string &needle) const {
        for (const std::string &l : lines)
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }

    static Lookup ok(const std::string &text) { return answer(text); }

    Watch w;
    int64_t now = 1000000;
    int queries = 0;
    std::string missing;
    std::vector<Started> started;
    std::vector<int> ticks;
    std::vector<std::string> lines;
    const std::vector<std::string> start_up_scripts{"/site/start_korimo", "/site/start_talvex"};
    const std::vector<std::string> restart_scripts{"/site/stop_korimo", "/site/stop_talvex", "/site/start_korimo",
                                                   "/site/start_talvex"};
};

TEST_F(WatchLogic, StartUpStartsKorimoThenTalvexAfterThePauseThenQueries) {
    watch_start(w, now);
    EXPECT_EQ(paths(), std::vector<std::string>{"/site/start_korimo"});
    // One millisecond short of the pause nothing may happen; the next millisecond brings both the
    // second script and the query.
    advance(short_pause_ms(w.settings) - 1);
    EXPECT_EQ(started.size(), 1u);
    EXPECT_EQ(queries, 0);
    advance(1);
    EXPECT_EQ(paths(), start_up_scripts);
    EXPECT_EQ(queries, 1);
    watch_answer(w, ok("192.0.2.1"), now);
    EXPECT_EQ(w.new_ip, "192.0.2.1");
    EXPECT_EQ(w.old_ip, "192.0.2.1");
    // The first answer is adopted, not treated as a change, so no time of change is set.
    EXPECT_EQ(w.last_change, "");
}

TEST_F(WatchLogic, UnchangedAddressNeverStartsAScriptAfterStartUp) {
    start_up(ok("192.0.2.1"));
    for (int round = 0; round < 3; ++round) next_query(ok("192.0.2.1"));
    EXPECT_EQ(queries, 4);
    EXPECT_EQ(paths(), start_up_scripts);
    // The count runs 1 to 150 and starts again at 1 after each query.
    ASSERT_EQ(ticks.size(), 450u);
    for (size_t i = 0; i < ticks.size(); ++i) ASSERT_EQ(ticks[i], static_cast<int>(i % 150) + 1) << i;
}

TEST_F(WatchLogic, ChangeStartsOneSequenceInOrderWithTimedPauses) {
    start_up(ok("192.0.2.1"));
    // Drops the two start-up scripts, so that started holds the restart sequence alone and its
    // indexes begin at 0.
    started.clear();
    next_query(ok("192.0.2.2"));
    EXPECT_TRUE(said("changed from 192.0.2.1 to 192.0.2.2 at 12:34:56")) << lines.back();

    // The first script is started at once, with old_ip and the time of change already shown.
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].old_ip_then, "192.0.2.2");
    EXPECT_EQ(started[0].last_change_then, "12:34:56");
    // The clock has not moved since the answer, so this is also the time at which the first script
    // started.
    const int64_t t0 = now;

    // Ticks during the sequence neither count nor query.
    const size_t ticks_before = ticks.size();
    const int16_t count_before = w.tick_count;
    for (int i = 0; i < 200 && watch_busy(w); ++i) {
        // Both pauses are multiples of 250 ms, whatever PAUSE_SECONDS is. Each one is therefore
        // seen to end exactly when due, and the start times below can be compared for equality.
        now += 250;
        watch_run_due(w, now);
        // When the step above has just finished the sequence, a tick would count again and spoil
        // the check that the count was held.
        if (watch_busy(w)) watch_tick(w, now);
    }
    EXPECT_EQ(ticks.size(), ticks_before);
    EXPECT_EQ(w.tick_count, count_before);
    EXPECT_EQ(queries, 2);

    ASSERT_EQ(paths(), restart_scripts);
    const int s = short_pause_ms(w.settings), l = long_pause_ms(w.settings);
    EXPECT_GT(l, s);
    // With PAUSE_SECONDS at 2, s is 2000 and l is 4500, so the later scripts start 2000, 6500 and
    // 8500 ms after the first.
    EXPECT_EQ(started[1].at - t0, s);
    EXPECT_EQ(started[2].at - t0, s + l);
    EXPECT_EQ(started[3].at - t0, s + l + s);

    // Watching goes on with the new address and starts nothing more.
    next_query(ok("192.0.2.2"));
    next_query(ok("192.0.2.2"));
    EXPECT_EQ(started.size(), 4u);
}

// Answers after start-up, and how many restart sequences they cause.
struct AnswerCase {
    const char *name;
    Lookup first;
    std::vector<Lookup> later;
    int sequences;
    const char *old_ip_after;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const AnswerCase &c, std::ostream *os) { *os << c.name; }

class WatchAnswers : public WatchLogic, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(WatchAnswers, RestartsOnlyOnARealChange) {
    const AnswerCase &c = GetParam();
    start_up(c.first);
    for (const Lookup &r : c.later) {
        next_query(r);
        if (!r.ok) {
            // The failure is shown; the stored address stays.
            EXPECT_EQ(w.new_ip, "");
            EXPECT_TRUE(said("Query site.dyn.example failed: " + r.error)) << lines.back();
        }
        // Finishes a restart before the next answer, because ticks during a sequence do not count
        // and next_query would run out of them.
        settle();
    }
    // Each restart adds four scripts to the two of the start-up: the case with two sequences
    // expects 10.
    EXPECT_EQ(started.size(), start_up_scripts.size() + restart_scripts.size() * c.sequences) << ::testing::PrintToString(paths());
    EXPECT_EQ(w.old_ip, c.old_ip_after);
}

// AB and BA hold the same addresses in different order. The watch compares the text as a whole, so
// going from one to the other is a change.
const Lookup A = answer("192.0.2.1"), B = answer("192.0.2.2"), AB = answer("192.0.2.1 192.0.2.2"),
             BA = answer("192.0.2.2 192.0.2.1"), TIMEOUT = failure("no answer within 5 seconds"),
             REFUSED = failure("DNS server refused query");
// Both families; A6 and A6B differ in the AAAA record alone.
const Lookup A6 = answer("192.0.2.1", "2001:db8::1"), A6B = answer("192.0.2.1", "2001:db8::2"),
             B6 = answer("192.0.2.2", "2001:db8::1"), ONLY6 = answer("", "2001:db8::1"),
             ONLY6B = answer("", "2001:db8::2");

// In the case where A changes while the AAAA query fails, the stored IPv6 text is carried over and
// the new A record causes the restart. B6 then brings the same text for both families, so no
// second restart follows.
INSTANTIATE_TEST_SUITE_P(
    Cases, WatchAnswers,
    ::testing::Values(AnswerCase{"FailedQueryKeepsTheAddress", A, {TIMEOUT, A, REFUSED, A}, 0, "192.0.2.1"},
                      AnswerCase{"ChangeAfterAFailureRestartsOnce", A, {TIMEOUT, B, B}, 1, "192.0.2.2"},
                      AnswerCase{"FailedStartUpQueryAdoptsTheFirstAnswer", TIMEOUT, {A, A}, 0, "192.0.2.1"},
                      AnswerCase{"ChangeBackRestartsAgain", A, {B, A}, 2, "192.0.2.1"},
                      AnswerCase{"TwoRecordsUnchanged", AB, {AB, AB}, 0, "192.0.2.1 192.0.2.2"},
                      AnswerCase{"TwoRecordsInOtherOrderAreAChange", AB, {BA, BA}, 1, "192.0.2.2 192.0.2.1"},
                      AnswerCase{"UnchangedPairNeverRestarts", A6, {A6, A6, A6}, 0, "192.0.2.1 2001:db8::1"},
                      AnswerCase{"AaaaChangeWithTheSameARestarts", A6, {A6B, A6B}, 1, "192.0.2.1 2001:db8::2"},
                      AnswerCase{"AaaaOnlyNameIsWatched", ONLY6, {ONLY6, ONLY6B, ONLY6B}, 1, "2001:db8::2"},
                      AnswerCase{"AaaaRecordGoneIsAChange", A6, {A, A}, 1, "192.0.2.1"},
                      AnswerCase{"AaaaRecordAddedIsAChange", A, {A6, A6}, 1, "192.0.2.1 2001:db8::1"},
                      AnswerCase{"FailedAaaaQueryCountsAsUnchanged", A6, {aaaa_failed("192.0.2.1"), A6}, 0,
                                 "192.0.2.1 2001:db8::1"},
                      AnswerCase{"FailedAQueryCountsAsUnchanged", A6, {a_failed("2001:db8::1"), A6}, 0,
                                 "192.0.2.1 2001:db8::1"},
                      AnswerCase{"AChangeWhileTheAaaaQueryFailsRestartsOnce", A6, {aaaa_failed("192.0.2.2"), B6}, 1,
                                 "192.0.2.2 2001:db8::1"},
                      AnswerCase{"AaaaAnsweringOnlyAfterStartUpIsAdopted", aaaa_failed("192.0.2.1"), {A6, A6}, 0,
                                 "192.0.2.1 2001:db8::1"}),
    [](const ::testing::TestParamInfo<AnswerCase> &i) { return std::string(i.param.name); });

TEST_F(WatchLogic, FailedFamilyIsShownWithTheQueryAndItsAddressesKept) {
    start_up(aaaa_failed("192.0.2.1"));
    // watch_answer reports the query first and the adopted address after it, so the query's line
    // is the last but one.
    EXPECT_EQ(lines.at(lines.size() - 2),
              "Query site.dyn.example: 192.0.2.1; the AAAA query failed: no answer within 5 seconds, none known yet");
    EXPECT_EQ(lines.back(), "Address of site.dyn.example: 192.0.2.1");

    next_query(A6);
    EXPECT_EQ(lines.back(), "Address of site.dyn.example: 192.0.2.1 2001:db8::1");
    EXPECT_EQ(w.old_ip, "192.0.2.1 2001:db8::1");

    next_query(a_failed("2001:db8::1"));
    // Nothing was changed or learned, so no line follows the one of the query.
    EXPECT_EQ(lines.back(), "Query site.dyn.example: 192.0.2.1 2001:db8::1; the A query failed: DNS server refused "
                            "query, its addresses count as unchanged");
    EXPECT_EQ(w.new_ip, "192.0.2.1 2001:db8::1");

    // The failed A query left the stored addresses as they were, so this answer differs from them
    // in the AAAA record alone.
    next_query(A6B);
    settle();
    EXPECT_TRUE(said("changed from 192.0.2.1 2001:db8::1 to 192.0.2.1 2001:db8::2 at 12:34:56"));
    EXPECT_EQ(paths().size(), start_up_scripts.size() + restart_scripts.size());
}

TEST_F(WatchLogic, ScriptThatCannotStartIsReportedAndTheSequenceGoesOn) {
    // The start-up never calls this script, so the failure falls in the middle of the restart.
    missing = "/site/stop_talvex";
    start_up(ok("192.0.2.1"));
    next_query(ok("192.0.2.2"));
    settle();
    EXPECT_EQ(paths(), (std::vector<std::string>{"/site/start_korimo", "/site/start_talvex", "/site/stop_korimo",
                                                 "/site/stop_talvex", "/site/start_korimo", "/site/start_talvex"}));
    EXPECT_TRUE(said("Cannot start STOP_TALVEX /site/stop_talvex: No such file or directory; step skipped"));
    // Watching goes on.
    next_query(ok("192.0.2.2"));
    // Two from the start-up and four from the restart, the failed attempt included; the unchanged
    // answer adds none.
    EXPECT_EQ(started.size(), 6u);
}

}  // namespace
