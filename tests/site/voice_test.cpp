// SPDX-License-Identifier: GPL-2.0-or-later
// Announcements spoken from a voice set: the phrases of their sequence end to end in one
// stream, paced like every transmission of ours, and the fixed file wherever the voice set
// cannot speak them. The time on the hour: at the minutes listed, on a free air only.
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "core/announce_request.h"
#include "core/clock.h"
#include "core/config.h"
#include "links/link_record.h"
#include "local_side.h"
#include "loop.h"
#include "site/announce.h"
#include "voice_set.h"

namespace {

const unsigned char SYNC[3] = {0x55, 0x2D, 0x16};

// The 20-character text the slow data of a stream's voice frames carries (sync frames skipped).
std::string text_of(const std::vector<Bytes> &voice) {
    std::vector<const unsigned char *> data;
    for (const Bytes &v : voice)
        if (std::memcmp(&v[DSVT_SLOW_DATA], SYNC, 3) != 0) data.push_back(&v[DSVT_SLOW_DATA]);
    std::string text(20, '?');
    for (size_t i = 0; i + 1 < data.size() && i < 8; i += 2) {
        unsigned char a[3], b[3];
        for (int k = 0; k < 3; ++k) {
            a[k] = data[i][k] ^ SLOW_SCRAMBLE[k];
            b[k] = data[i + 1][k] ^ SLOW_SCRAMBLE[k];
        }
        const size_t at = 5 * (i / 2);
        text[at] = static_cast<char>(a[1]);
        text[at + 1] = static_cast<char>(a[2]);
        for (int k = 0; k < 3; ++k) text[at + 2 + k] = static_cast<char>(b[k]);
    }
    return text;
}

// Every phrase a link announcement or the time needs, a few frames each.
std::vector<std::pair<std::string, int>> full_set() {
    std::vector<std::pair<std::string, int>> p = {{"linked_to", 5}, {"not_linked", 4}, {"time_is", 3},
                                                  {"hours", 2},     {"minutes", 2},    {"unlinked", 3}};
    for (char c = 'A'; c <= 'Z'; ++c) p.push_back({std::string(1, c), 3});
    for (char c = '0'; c <= '9'; ++c) p.push_back({std::string(1, c), 3});
    return p;
}

const char *SEQUENCES =
    "# the English order\n"
    "linked = linked_to {call} {module}   # the target, letter by letter\n"
    "\n"
    "id = {call} not_linked\n"
    "unlinked = unlinked\n"
    "time = time_is {hour} hours {minute} minutes\n";

class Voice : public LocalSide {
protected:
    void SetUp() override {
        LocalSide::SetUp();
        if (HasFatalFailure()) return;
        configure([](config &c) {
            c.ANNOUNCE = true;
            c.DELAY_BEFORE = 1;
            c.DELAY_BETWEEN = 20;
        });
    }

    // The link to XRF001 C on module B confirmed: its announcement is asked for.
    void confirm_link() {
        link_record &r = put_link(1, "XRF001  ", "127.0.0.2", xrf_port, 'C', false);
        link_confirm(r);
    }

    // What reaches the gateway until done, and when (clock_ms) each datagram came.
    std::vector<Bytes> timed(const std::function<bool()> &done, std::vector<int64_t> &at, int max_ms = 120000) {
        std::vector<Bytes> got;
        play_until(
            [&] {
                for (Bytes b = gw->recv(0); !b.empty(); b = gw->recv(0)) {
                    got.push_back(std::move(b));
                    at.push_back(clock_ms());
                }
                return done();
            },
            max_ms);
        return got;
    }

    // The voice bytes expected of phrases spoken in order.
    static std::vector<Bytes> spoken(const std::vector<std::string> &names, const std::map<std::string, int> &frames) {
        std::vector<Bytes> out;
        for (const std::string &n : names)
            for (int i = 0; i < frames.at(n); ++i) out.push_back(phrase_voice(n, i));
        return out;
    }
};

}  // namespace

TEST_F(Voice, LinkAnnouncementIsItsPhrasesInOneStream) {
    const auto set = full_set();
    make_voice_set(tmpdir, set, SEQUENCES);
    confirm_link();
    std::vector<int64_t> at;
    const std::vector<Bytes> got = timed([&] { return log.has("finished sending composed linked to mod:[B]"); }, at);
    ASSERT_TRUE(log.has("sending composed linked [linked_to X R F 0 0 1 C], mod:[B], RADIO_ID=[LINKED XRF001 C     ]"))
        << log.dump();

    const std::map<std::string, int> frames(set.begin(), set.end());
    const std::vector<Bytes> want = spoken({"linked_to", "X", "R", "F", "0", "0", "1", "C"}, frames);
    ASSERT_EQ(got.size(), 1 + want.size()) << "one header, then every frame of every phrase";
    const Bytes &h = got[0];
    ASSERT_EQ(h.size(), 56u);
    EXPECT_EQ(field(h, DSVT_RPT2, 8), "TE1ST  B");
    EXPECT_EQ(field(h, DSVT_RPT1, 8), "TE1ST  G");
    EXPECT_EQ(field(h, DSVT_UR, 8), "CQCQCQ  ");
    EXPECT_EQ(field(h, DSVT_MY, 8), "TE1ST   ");
    EXPECT_EQ(field(h, DSVT_SFX, 4), "RPTR");
    EXPECT_TRUE(crc_ok(h));

    std::vector<Bytes> voice(got.begin() + 1, got.end());
    for (size_t k = 0; k < voice.size(); ++k) {
        const Bytes &v = voice[k];
        ASSERT_EQ(v.size(), 27u) << "frame " << k;
        EXPECT_EQ(field(v, DSVT_STREAMID, 2), field(h, DSVT_STREAMID, 2)) << "one stream";
        const bool last = k + 1 == voice.size();
        EXPECT_EQ(v[DSVT_SEQ], (k % 21) | (last ? 0x40 : 0)) << "frame " << k << ": seq runs on, end mark on the last";
        EXPECT_EQ(Bytes(v.begin() + DSVT_VOICE, v.begin() + DSVT_VOICE + 9), want[k]) << "frame " << k;
        EXPECT_EQ(std::memcmp(&v[DSVT_SLOW_DATA], SYNC, 3) == 0, k % 21 == 0) << "sync on seq 0 only, frame " << k;
        EXPECT_EQ(at[k + 1] - at[k], 20) << "frame " << k << " 20 ms after the one before";
    }
    EXPECT_EQ(text_of(voice), "LINKED XRF001 C     ") << "the text the fixed file would show";
}

// Wherever the voice set cannot speak an announcement, its fixed file plays, and the log says why.
TEST_F(Voice, FixedFileWhenTheVoiceSetCannotSpeakIt) {
    struct Case {
        const char *name;
        const char *sequences;  // nullptr: no sequences file
        const char *missing;    // a phrase taken away
        const char *why;        // "": nothing logged
    } cases[] = {
        {"a phrase missing", SEQUENCES, "R", "Voice set: linked on mod B not composed (voice/R.dat missing), linked.dat played"},
        {"an unknown placeholder", "linked = linked_to {target}\n", nullptr, "line 1 of "},
        {"a bad line", "# header\nlinked linked_to {call}\n", nullptr, "line 2 of "},
        {"no line for it", "unlinked = unlinked\n", nullptr, ""},
        {"no sequences file", nullptr, nullptr, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        remove_temp_dir(tmpdir + "/voice");
        make_voice_set(tmpdir, full_set(), c.sequences);
        if (c.missing) unlink((tmpdir + "/voice/" + c.missing + ".dat").c_str());
        log.clear();
        announce_target('B', announce_file::linked, "LINKED XRF001 C", "XRF001  ", 'C');
        ASSERT_TRUE(play_until([&] { return log.has("finished sending") || log.has("Failed to open file"); }))
            << log.dump();
        EXPECT_TRUE(log.has("sending File:[" + tmpdir + "/linked.dat], mod:[B], RADIO_ID=[LINKED XRF001 C     ]"))
            << log.dump();
        EXPECT_FALSE(log.has("sending composed")) << log.dump();
        if (c.why[0]) {
            EXPECT_TRUE(log.has(c.why)) << log.dump();
        } else {
            EXPECT_FALSE(log.has("Voice set:")) << log.dump();
        }
        settle_gateway();
    }
}

// The station's id speaks OWNER; a number is one phrase when the voice set has it, else its digits.
TEST_F(Voice, WhatThePlaceholdersSpeak) {
    make_voice_set(tmpdir, full_set(), SEQUENCES);
    write_file(tmpdir + "/voice/30.dat", phrase_file("30", 2));
    struct Case {
        const char *name;
        std::function<void()> ask;
        const char *line;
    } cases[] = {
        {"id: the station's callsign", [] { announce('C', announce_file::id, "TE1ST    NOT LINKED"); },
         "sending composed id [T E 1 S T not_linked], mod:[C]"},
        {"linked: the target's callsign and module",
         [] { announce_target('A', announce_file::linked, "LINKED REF030 A", "REF030  ", 'A'); },
         "sending composed linked [linked_to R E F 0 3 0 A], mod:[A]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        c.ask();
        ASSERT_TRUE(play_until([&] { return log.has("finished sending composed"); })) << log.dump();
        EXPECT_TRUE(log.has(c.line)) << log.dump();
    }
}

namespace {

// The wall time of today's hh:mm:ss, local time.
time_t local_at(int hh, int mm, int ss) {
    const time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    t.tm_hour = hh;
    t.tm_min = mm;
    t.tm_sec = ss;
    t.tm_isdst = -1;
    return mktime(&t);
}

class TimeOnTheHour : public Voice {
protected:
    void SetUp() override {
        Voice::SetUp();
        if (HasFatalFailure()) return;
        make_voice_set(tmpdir, full_set(), SEQUENCES);
        write_file(tmpdir + "/voice/30.dat", phrase_file("30", 2));
        configure([](config &c) { c.ANNOUNCE_TIME = uint64_t{1} << 30; });
    }
    // The clock at hh:mm:ss, the loop's tick a second away.
    static void at(int hh, int mm, int ss) { FakeClock::install(local_at(hh, mm, ss)); }
    // Runs the loop for ms of clock time.
    void run(int ms) {
        const int64_t end = clock_ms() + ms;
        play_until([&] { return clock_ms() >= end; }, ms + 10);
    }
    int spoken(char m) const {
        return log.count(std::string("sending composed time [time_is 9 hours 30 minutes], mod:[") + m +
                         "], RADIO_ID=[TIME 09:30          ]");
    }
};

}  // namespace

// At the set minute on every idle module, once; only with ANNOUNCE=Y and a time sequence.
TEST_F(TimeOnTheHour, ComesAtTheSetMinuteOnEveryIdleModule) {
    struct Case {
        const char *name;
        bool announce;
        const char *sequences;
        int want;
        const char *logged;
    } cases[] = {
        {"spoken", true, SEQUENCES, 1, nullptr},
        {"ANNOUNCE=N", false, SEQUENCES, 0, nullptr},
        {"no time sequence", true, "linked = linked_to {call} {module}\n", 0,
         "Time 09:30 not announced on mod B: the voice set has no time sequence"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        site_fresh();
        links_fresh();
        write_file(tmpdir + "/voice/sequences", c.sequences);
        configure([&](config &cf) { cf.ANNOUNCE = c.announce; });
        at(9, 29, 58);
        loop_start();
        log.clear();
        run(1500);
        EXPECT_EQ(spoken('A') + spoken('B') + spoken('C'), 0) << "not before its minute\n" << log.dump();
        run(4000);
        for (char m : {'A', 'B', 'C'}) EXPECT_EQ(spoken(m), c.want) << m << "\n" << log.dump();
        if (c.logged) {
            EXPECT_TRUE(log.has(c.logged)) << log.dump();
        }
        run(65000);
        for (char m : {'A', 'B', 'C'}) EXPECT_EQ(spoken(m), c.want) << "once\n" << log.dump();
    }
}

// A stream on the air of a module holds its announcement back until the air has been free
// for 3 s; an air busy for over a minute loses it.
TEST_F(TimeOnTheHour, WaitsWhileAStreamIsOnTheAir) {
    struct Case {
        const char *name;
        int busy_s;  // seconds of a local transmission on B from 09:29:59
        bool spoken;
    } cases[] = {{"a short transmission", 10, true}, {"busy for over a minute", 70, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        site_fresh();
        links_fresh();
        at(9, 29, 58);
        loop_start();
        log.clear();
        run(1000);
        DstrHeader h;
        h.sid[0] = static_cast<uint8_t>(c.busy_s);
        from_gateway(dstr_header(h));
        int64_t ended = 0;
        for (int s = 0; s < c.busy_s; ++s) {
            run(1000);
            const bool last = s + 1 == c.busy_s;
            from_gateway(dstr_voice(h.sid, static_cast<uint8_t>((s % 21) | (last ? 0x40 : 0))));
            if (last) ended = clock_ms();
            EXPECT_EQ(spoken('B'), 0) << "not over the stream, second " << s;
        }
        EXPECT_EQ(spoken('A'), 1) << log.dump();
        run(2500);
        EXPECT_EQ(spoken('B'), 0) << "the air is free only 3 s after the stream\n" << log.dump();
        ASSERT_TRUE(play_until([&] { return spoken('B') == 1 || log.has("not announced on mod B"); }, 5000));
        if (c.spoken) {
            EXPECT_EQ(spoken('B'), 1) << log.dump();
            EXPECT_GE(clock_ms() - ended, 3000);
        } else {
            EXPECT_TRUE(log.has("Time 09:30 not announced on mod B: its air was not free for a minute")) << log.dump();
        }
    }
}

// A step of the date: the minute it lands in is announced once; one it jumps over is lost;
// one set back is not said again.
TEST_F(TimeOnTheHour, AStepOfTheDateNeverSaysAMinuteTwice) {
    struct Case {
        const char *name;
        int from_mm, from_ss;
        std::vector<int64_t> steps;  // seconds, one each second of running
        int want;
    } cases[] = {
        {"forward into the minute", 29, 30, {0, 40}, 1},
        {"forward over the minute", 29, 30, {0, 0, 90}, 0},
        {"back over the minute just said", 29, 58, {0, 0, 0, 0, -10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1},
        {"back a few minutes", 29, 58, {0, 0, 0, 0, -300}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        site_fresh();
        links_fresh();
        at(9, c.from_mm, c.from_ss);
        loop_start();
        log.clear();
        for (int64_t s : c.steps) {
            FakeClock::step_wall(s);
            run(1000);
        }
        run(3000);
        // Until after the minute comes round once more for a date set back.
        for (int i = 0; i < 400; ++i) run(1000);
        EXPECT_EQ(spoken('A'), c.want) << log.dump();
    }
}
