// SPDX-License-Identifier: GPL-2.0-or-later
// Home reflectors: the start-up link, retries with a growing pause after a lost link,
// the return home after quiet, and a user's unlink that holds until the module is quiet.
#include <cstring>
#include <string>
#include <vector>

#include "core/gwys.h"
#include "links/relink.h"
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

    std::unique_ptr<Udp> home, other;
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

// A reflector that stops answering: the link times out, the module asks again after 10,
// 20, 40 ... seconds, one request at a time, until the reflector is back.
TEST_F(Relink, LostLinkRetriesWithAGrowingPauseUntilTheReflectorAnswers) {
    start();
    link_requests(*home);
    ack(*home);
    (void)home->drain(50);

    for (int pause : {10, 20, 40, 80}) {
        SCOPED_TRACE(pause);
        // Unanswered, a link or a request stays the only one until it times out.
        for (int s = 0; s < 30; ++s) {
            tick_once();
            EXPECT_EQ(link_requests(*home), 0);
        }
        // It times out in the next tick, which plans the pause.
        EXPECT_EQ(seconds_until_request(400), pause + 1) << log.dump();
        EXPECT_TRUE(log.has("Module B not linked to home [XRF001  ] A, trying again in " + std::to_string(pause) +
                            " seconds\n"));
        EXPECT_STREQ(relink_state(1), "waiting");
    }
    EXPECT_EQ(log.count("Unlinked from [XRF001  ] mod A\n"), 4);
    ticks(30);
    // The reflector is back: it answers the next request.
    EXPECT_EQ(seconds_until_request(400), 160 + 1);
    ack(*home);
    EXPECT_STREQ(relink_state(1), "home");
    // After a success the pause starts small again.
    ticks(30);
    (void)home->drain(50);
    EXPECT_EQ(seconds_until_request(400), 10 + 1);
}

TEST_F(Relink, PauseStopsGrowingAtFiveMinutes) {
    E().gwy_list.clear();  // the home is not listed: every request fails at once
    start();
    ticks(1500);
    std::vector<int> pauses;
    const std::string planned = "Module B not linked to home [XRF001  ] A, trying again in ";
    for (const std::string &l : log.lines())
        if (l.compare(0, planned.size(), planned) == 0) pauses.push_back(std::stoi(l.substr(planned.size())));
    EXPECT_EQ(pauses, (std::vector<int>{10, 20, 40, 80, 160, 300, 300, 300, 300}));
    EXPECT_EQ(log.count("XRF001   not found in gwy list\n"), 1 + 8);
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
