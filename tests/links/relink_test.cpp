// SPDX-License-Identifier: GPL-2.0-or-later
// Home reflectors: the start-up link, retries with a growing pause after a lost link,
// the return home after quiet, and a user's unlink that holds until the module is quiet.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/gwys.h"
#include "links/link_record.h"
#include "links/link_request.h"
#include "links/relink.h"
#include "core/site_command.h"
#include "site/run_command.h"
#include "local_side.h"
#include "loop.h"

namespace {

class Relink : public LocalSide {
protected:
    void SetUp() override {
        LocalSide::SetUp();
        if (HasFatalFailure()) return;
        home = std::make_unique<Udp>("127.0.0.2", xrf_port);
        other = std::make_unique<Udp>("127.0.0.3", xrf_port);
        ASSERT_TRUE(home->ok() && other->ok());
        write_file(cfg().GWYS, "XRF001 127.0.0.2 " + std::to_string(xrf_port) + "\nXRF002 127.0.0.3 " +
                                 std::to_string(xrf_port) + "\n");
        ASSERT_TRUE(load_gwys(cfg().GWYS));
        configure([&](config &c) { c.RELINK_SECONDS = 60; });
    }
    void TearDown() override {
        home.reset();
        other.reset();
        LocalSide::TearDown();
    }

    // Module B's home is XRF001 module A; the loop starts.
    void start(const char *link_at_startup = "") {
        configure([&](config &cf) { parse_link_target("XRF001A", 7, target_form::remote, cf.HOME_B); });
        configure([&](config &cf) { cf.LINK_AT_STARTUP = startup_target(link_at_startup); });
        loop_start();
    }
    void tick_once() {
        FakeClock::advance(1);
        loop_pass(0);
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) tick_once();
    }
    // The link requests for B -> A a peer has received (keepalives and unlinks left out).
    static int link_requests(Udp &peer, char to = 'A') {
        int n = 0;
        for (const Bytes &b : peer.drain(2))
            if (b == xrf_request("TE1ST   ", 'B', to)) ++n;
        return n;
    }
    // The reflector accepts module B's request.
    void ack(Udp &peer, char to = 'A') {
        deliver(peer, xrf_reply("TE1ST   ", 'B', to, "ACK"), xrf_port);
        ASSERT_TRUE(L().modules[1].link.connected) << log.dump();
    }
    // Ticks until the next request reaches the home reflector; the seconds it took.
    int seconds_until_request(int limit) {
        for (int s = 1; s <= limit; ++s) {
            tick_once();
            if (link_requests(*home) > 0) return s;
        }
        return -1;
    }
    // A transmission heard on module B from the local repeater, whole.
    void transmission(const std::string &ur, uint8_t sid1) {
        DstrHeader h;
        h.ur = ur;
        h.sid[1] = sid1;
        from_gateway(dstr_header(h));
        from_gateway(dstr_voice(h.sid, 0x40));
    }

    // A stream id of its own for each transmission.
    uint8_t next_sid() { return sid_counter++; }

    std::unique_ptr<Udp> home, other;
    uint8_t sid_counter = 0x40;
};

TEST_F(Relink, StartupLinksHomeUnlessLinkAtStartupNamesTheModule) {
    start();
    EXPECT_EQ(link_requests(*home), 5);
    ack(*home);
    EXPECT_TRUE(log.has("Connected from: [XRF001  ] A\n"));
    EXPECT_STREQ(relink_state(1), "home");
}

TEST_F(Relink, LinkAtStartupWinsForItsModule) {
    start("BXRF002C");
    EXPECT_EQ(link_requests(*home), 0);
    EXPECT_EQ(link_requests(*other, 'C'), 5);
    EXPECT_STREQ(relink_state(1), "waiting");
}

// The pause a planned try waits, from its log line, in milliseconds; -1 when there is none.
int planned_pause_ms(const std::string &line) {
    const std::string mark = ", trying again in ";
    const size_t at = line.find(mark);
    if (at == std::string::npos) return -1;
    return static_cast<int>(std::stod(line.substr(at + mark.size())) * 1000 + 0.5);
}

// Each planned pause of a lost link lies within its jitter below the back-off: a few
// seconds first, doubled each time, held near a minute.
void expect_pauses(const std::vector<int> &got_ms) {
    int backoff = RETRY_FIRST_MS;
    for (size_t i = 0; i < got_ms.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LE(got_ms[i], backoff);
        EXPECT_GE(got_ms[i], backoff - backoff * RETRY_JITTER_PERCENT / 100 - 100);  // the log shows tenths
        backoff = backoff * 2 > RETRY_MAX_MS ? RETRY_MAX_MS : backoff * 2;
    }
}

std::vector<int> pauses_in(const std::vector<std::string> &lines) {
    std::vector<int> out;
    for (const std::string &l : lines)
        if (planned_pause_ms(l) >= 0) out.push_back(planned_pause_ms(l));
    return out;
}

// A reflector that goes silent, with and without a home: the link is lost once the
// reflector has been silent for its protocol's time-out, then tried again after a
// jittered pause that grows towards a minute; each try repeats its request while it
// waits, and ends quietly when nobody answers. The reflector's answer brings it back,
// and the next loss starts from a short pause again.
TEST_F(Relink, LostLinkIsTriedAgainWithAJitteredGrowingPauseUntilTheReflectorAnswers) {
    struct Case {
        const char *name;
        bool home;
    };
    for (const Case c : {Case{"home", true}, Case{"a user's link", false}}) {
        SCOPED_TRACE(c.name);
        if (c.home) {
            start();
        } else {
            loop_start();
            transmission("XRF001AL", next_sid());
        }
        EXPECT_EQ(link_requests(*home), 5);
        ack(*home);
        (void)home->drain(50);
        log.clear();

        // Silent: lost after the protocol's time-out.
        const int silence = link_silence_seconds(link_proto::xrf);
        ticks(silence);
        EXPECT_TRUE(L().modules[1].link.connected);
        tick_once();
        EXPECT_FALSE(link_in_use(L().modules[1].link));
        EXPECT_TRUE(log.has("Unlinked from [XRF001  ] mod A\n")) << log.dump();
        EXPECT_TRUE(log.has("Module B lost its link to [XRF001  ] A, trying again in ")) << log.dump();
        EXPECT_STREQ(relink_state(1), c.home ? "retrying" : "none");
        (void)home->drain(50);

        for (int round = 0; round < 7; ++round) {
            SCOPED_TRACE(round);
            const int pause_ms = pauses_in(log.lines()).back();
            // The try goes out within the second its pause ends in (the log shows the pause in tenths).
            const int took = seconds_until_request(120);
            EXPECT_GE(took, (pause_ms + 999) / 1000);
            EXPECT_LE(took, (pause_ms + 100 + 999) / 1000);
            EXPECT_TRUE(log.has("Module B linking to [XRF001  ] A again, try " + std::to_string(round + 1) + "\n"));
            // Unanswered, it asks again every two seconds until its wait is over, then the next is planned.
            int repeats = 0;
            for (int s = 0; s <= LINK_COUNTDOWN && link_in_use(L().modules[1].link); ++s) {
                tick_once();
                repeats += link_requests(*home);
            }
            EXPECT_FALSE(link_in_use(L().modules[1].link));
            EXPECT_EQ(repeats, LINK_COUNTDOWN / (LINK_REQUEST_AGAIN_MS / 1000));
            EXPECT_EQ(log.count("Link from mod B to [XRF001  ] mod A not answered\n"), round + 1);
        }
        EXPECT_EQ(log.count("Unlinked from"), 1) << "a try that is not answered is no news for the air";
        std::vector<int> pauses = pauses_in(log.lines());
        EXPECT_EQ(pauses.size(), 8u);
        expect_pauses(pauses);

        // Back: the next try is answered.
        EXPECT_GT(seconds_until_request(120), 0);
        ack(*home);
        EXPECT_TRUE(log.has("Module B linked to [XRF001  ] A again after 8 tries\n")) << log.dump();
        // Lost again: the pause starts small.
        log.clear();
        ticks(silence + 1);
        pauses = pauses_in(log.lines());
        ASSERT_EQ(pauses.size(), 1u) << log.dump();
        expect_pauses(pauses);

        // Set-up for the next case: the module unlinked, the home forgotten.
        transmission("       U", next_sid());
        configure([&](config &cf) { cf.HOME_B = link_target{}; });
        relink_start(0);
        (void)home->drain(50);
    }
}

// However long the outage, the link is back at the latest one longest pause (and one
// repeat of the request) after the path's return: tries wait half a minute, asking every
// two seconds, and the pauses between them stay near a minute.
TEST_F(Relink, LinkIsBackWithinTheLongestPauseOfThePathsReturn) {
    const int outages[] = {20, 45, 60, 120, 300, 600};
    loop_start();
    for (const int outage : outages) {
        SCOPED_TRACE(outage);
        transmission("XRF001AL", next_sid());
        ASSERT_EQ(link_requests(*home), 5) << log.dump();
        ack(*home);
        // The path is cut: nothing from the reflector, and what reaches it is lost.
        const time_t cut = FakeClock::now;
        while (FakeClock::now - cut < outage) {
            tick_once();
            (void)home->drain(0);
        }
        // Back: the next request that reaches the reflector is answered.
        int waited = 0;
        while (link_requests(*home) == 0 && waited < RETRY_MAX_MS / 1000 + 10) {
            tick_once();
            ++waited;
        }
        EXPECT_LE(waited, (RETRY_MAX_MS + LINK_REQUEST_AGAIN_MS) / 1000) << log.dump();
        ack(*home);
        std::printf("outage of %d s: back %d s after the path's return\n", outage, waited);
        transmission("       U", next_sid());
        (void)home->drain(50);
    }
}

// Which ends of a link bring a try, and which are meant: a user's or an administrator's
// unlink, a refusal of a user's fresh request, a request that never came up.
TEST_F(Relink, EndsThatAreTriedAgainAndEndsThatAreMeant) {
    struct Case {
        const char *name;
        bool up;  // the link is confirmed before it ends
        std::function<void()> end;
        bool retried;
    };
    const Case cases[] = {
        {"silent reflector", true, [&] { ticks(link_silence_seconds(link_proto::xrf) + 1); }, true},
        {"the reflector unlinks us", true, [&] { deliver(*home, xrf_request("XRF001  ", 'A', ' '), xrf_port); },
         true},
        {"refused after it was up", true, [&] { deliver(*home, xrf_reply("TE1ST   ", 'B', 'A', "NAK"), xrf_port); },
         true},
        {"a fresh request refused", false,
         [&] { deliver(*home, xrf_reply("TE1ST   ", 'B', 'A', "NAK"), xrf_port); }, false},
        {"a fresh request never answered", false, [&] { ticks(LINK_COUNTDOWN + 1); }, false},
        {"unlinked on the air", true, [&] { transmission("       U", next_sid()); }, false},
        {"unlinked by talvexctl", true, [&] { run_command(parse_control_line("unlink B").command, {asked_by(link_cause::control)}); }, false},
        {"unlinked on the air while it is tried again", true,
         [&] {
             ticks(link_silence_seconds(link_proto::xrf) + 1);
             transmission("       U", next_sid());
         },
         false},
        {"linked elsewhere while it is tried again", true,
         [&] {
             ticks(link_silence_seconds(link_proto::xrf) + 1);
             transmission("XRF002CL", next_sid());
         },
         false},
    };
    loop_start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        transmission("XRF001AL", next_sid());
        ASSERT_EQ(link_requests(*home), 5) << log.dump();
        if (c.up) ack(*home);
        log.clear();
        c.end();
        EXPECT_FALSE(link_in_use(L().modules[1].link) && !std::strcmp(L().modules[1].link.remote_call, "XRF001  "));
        EXPECT_EQ(relink_retrying(1), c.retried);
        (void)home->drain(100);
        // Over the next minutes the reflector hears a try only when the link is wanted still.
        int requests = 0;
        for (int s = 0; s < 150; ++s) {
            tick_once();
            requests += link_requests(*home);
        }
        EXPECT_EQ(requests > 0, c.retried) << log.dump();
        // Set-up for the next case.
        transmission("       U", next_sid());
        (void)home->drain(200);
        (void)other->drain(200);
    }
}

// No home, or a home that cannot be reached (not in the list): it is tried again and
// again, the pause held near a minute.
TEST_F(Relink, PauseStopsGrowingNearAMinute) {
    E().gwy_list.clear();  // the home is not listed: every request fails at once
    start();
    ticks(600);
    const std::vector<int> pauses = pauses_in(log.lines());
    ASSERT_GE(pauses.size(), 12u) << log.dump();
    expect_pauses(pauses);
    EXPECT_GE(pauses.back(), RETRY_MAX_MS - RETRY_MAX_MS * RETRY_JITTER_PERCENT / 100 - 100);
    EXPECT_EQ(log.count("XRF001   not found in gwy list\n"), static_cast<int>(pauses.size()));
}

// A link elsewhere that is lost is tried again, not the home; once the module has been
// quiet for RELINK_SECONDS the home takes over.
TEST_F(Relink, LostLinkElsewhereGivesWayToTheHomeAfterQuiet) {
    start();
    link_requests(*home);
    ack(*home);
    transmission("       U", next_sid());
    transmission("XRF002CL", next_sid());
    EXPECT_EQ(link_requests(*other, 'C'), 5);
    ack(*other, 'C');
    const time_t heard = FakeClock::now;
    (void)home->drain(100);
    ticks(link_silence_seconds(link_proto::xrf) + 1);
    EXPECT_TRUE(log.has("Module B lost its link to [XRF002  ] C, trying again in ")) << log.dump();
    int home_requests = 0, other_requests = 0;
    while (FakeClock::now - heard < cfg().RELINK_SECONDS - 1) {
        tick_once();
        home_requests += link_requests(*home);
        other_requests += link_requests(*other, 'C');
    }
    EXPECT_EQ(home_requests, 0);
    EXPECT_GT(other_requests, 0);
    for (int s = 0; s < 3 && !log.has("returning"); ++s) tick_once();
    EXPECT_TRUE(log.has("Module B quiet for 60 seconds, returning from [XRF002  ] C to home [XRF001  ] A\n"))
        << log.dump();
    EXPECT_EQ(link_requests(*home), 5);
    ack(*home);
    EXPECT_STREQ(relink_state(1), "home");
    EXPECT_FALSE(relink_retrying(1));
}

TEST_F(Relink, QuietAfterAUserLinkedElsewhereReturnsHome) {
    start();
    link_requests(*home);
    ack(*home);
    transmission("       U", 0x01);
    transmission("XRF002CL", 0x02);
    EXPECT_EQ(link_requests(*other, 'C'), 5);
    ack(*other, 'C');
    EXPECT_STREQ(relink_state(1), "elsewhere");

    // A remote stream on the module keeps it where it is; keepalives keep the link up.
    const time_t heard = FakeClock::now;
    for (int s = 1; s < cfg().RELINK_SECONDS; ++s) {
        tick_once();
        deliver(*other, xrf_keepalive("XRF002  "), xrf_port);
        if (s == 30) {
            Bytes hdr = dsvt_frame(DSVT_HEADER_LEN, 0x10, 0x55, 0x66, 0x80);
            std::memcpy(hdr.data() + DSVT_RPT2, "XRF002 C", 8);
            std::memcpy(hdr.data() + DSVT_MY, "DX9FAR  ", 8);
            deliver(*other, hdr, xrf_port);
        }
    }
    EXPECT_FALSE(log.has("returning"));
    for (int s = 0; s < 40 && !log.has("returning"); ++s) {
        tick_once();
        deliver(*other, xrf_keepalive("XRF002  "), xrf_port);
    }
    EXPECT_EQ(FakeClock::now - heard, 30 + cfg().RELINK_SECONDS);
    EXPECT_TRUE(log.has("Module B quiet for 60 seconds, returning from [XRF002  ] C to home [XRF001  ] A\n"))
        << log.dump();
    // The other reflector is told, the home is asked, and its answer links the module home.
    bool unlinked = false;
    for (const Bytes &b : other->drain(50)) unlinked |= b == bytes_of("TE1ST   B \0", 11);
    EXPECT_TRUE(unlinked);
    EXPECT_EQ(link_requests(*home), 5);
    ack(*home);
    EXPECT_STREQ(relink_state(1), "home");
}

TEST_F(Relink, UserUnlinkHoldsUntilTheModuleIsQuiet) {
    start();
    link_requests(*home);
    ack(*home);
    transmission("       U", 0x01);
    EXPECT_FALSE(link_in_use(L().modules[1].link));
    EXPECT_STREQ(relink_state(1), "unlinked by user");

    // Someone talks on the unlinked module 20 seconds later: the quiet starts again.
    ticks(20);
    transmission("CQCQCQ  ", 0x02);
    ticks(cfg().RELINK_SECONDS - 1);
    EXPECT_EQ(link_requests(*home), 0);
    EXPECT_FALSE(log.has("trying again"));
    tick_once();
    EXPECT_TRUE(log.has("Module B quiet for 60 seconds since unlinked, returning to home [XRF001  ] A\n"));
    EXPECT_EQ(link_requests(*home), 5);
    ack(*home);
}

TEST_F(Relink, WithoutAHomeNothingHappens) {
    loop_start();
    ticks(700);
    EXPECT_EQ(link_requests(*home), 0);
    EXPECT_FALSE(log.has("home"));
    EXPECT_STREQ(relink_state(1), "none");
}

}  // namespace
