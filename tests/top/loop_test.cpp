// SPDX-License-Identifier: GPL-2.0-or-later
// The processing loop: the once-a-second tick, time-outs, the start-up link and serving order.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/frames.h"
#include "links/dongles.h"
#include "fixture.h"
#include "loop.h"
#include "reports/status_file.h"

namespace {

// Runs loop_pass step by step on a fake clock and checks what it sends, clears, logs and writes to
// the status file. LoopTest begins with no tick due; tick_once then moves the clock one second and
// makes one pass without waiting, so a test counts seconds by counting calls. UDP sockets on
// loopback play the dongles and remotes, and draining them shows what the engine sent.
// StartupLinkTest has no fake-clock set-up of its own: it calls loop_start for each text and then
// looks at the remote's socket and the link records.
const Bytes XRF_KEEPALIVE = bytes_of("TE1ST   \0", 9);
const Bytes REF_ACK = {0x03, 0x60, 0x00};

class LoopTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        // The zone is pinned so that text built from local time, such as the 121426 field in the
        // status file, does not depend on the machine.
        setenv("TZ", "UTC", 1);
        tzset();
        FakeClock::install(1797239107);
        // The last tick is set level with the clock, in milliseconds, so no tick is due until a
        // test advances the time.
        E().last_tick_ms = static_cast<int64_t>(FakeClock::now) * 1000;
    }
    // One second passes and one loop pass runs (with no wait).
    void tick_once() {
        FakeClock::advance(1);
        loop_pass(0);
    }
};

// The count is exact: one tick, then 29 more, leaves the user present after 30; the 31st tick
// still sends a keepalive and then removes it. The second user, refreshed after the first tick, is
// one tick behind and so remains, which gives users=1.
TEST_F(LoopTest, SilentDongleGets31KeepalivesThenTimesOut) {
    Udp dongle("127.0.0.4");
    add_dongle("127.0.0.4", dongle.port(), "DX1ABC", dongle_kind::xrf);
    add_dongle("127.0.0.5", 1, "DX2ABC", dongle_kind::xrf);  // stays one more second: refreshed below
    tick_once();
    dongle_refresh(*L().dongle_users[host("127.0.0.5")]);
    for (int i = 1; i < 30; ++i) tick_once();
    EXPECT_EQ(L().dongle_users.count(host("127.0.0.4")), 1u);
    EXPECT_FALSE(log.has("timeout"));
    tick_once();
    EXPECT_EQ(L().dongle_users.count(host("127.0.0.4")), 0u);
    EXPECT_EQ(log.count("call=DX1ABC timeout, removing 127.0.0.4, users=1\n"), 1);
    const auto got = dongle.drain();
    EXPECT_EQ(got.size(), 31u);
    for (const Bytes &b : got) EXPECT_EQ(b, XRF_KEEPALIVE);
    // The status file was rewritten in that tick and shows the remaining user.
    EXPECT_EQ(status_text().substr(0, 28), "x,DX2ABC,x,127.0.0.5,121426,");
}

TEST_F(LoopTest, RefDongleGetsRefAck) {
    Udp dongle("127.0.0.4");
    add_dongle("127.0.0.4", dongle.port(), "DP1ABC", dongle_kind::ref);
    tick_once();
    EXPECT_EQ(dongle.drain(), std::vector<Bytes>{REF_ACK});
}

// One keepalive per remote callsign, to the lowest-indexed module's address; none to REF links.
TEST_F(LoopTest, XrfLinkKeepalives) {
    struct Case {
        const char *name;
        const char *calls[3];
        bool xrf[3];
        int expect[3];  // keepalives received by the peers of modules A, B, C
    };
    // In the first case A and C share XRF123 but have peers at different addresses, so only A's
    // peer may hear the keepalive and C's must stay silent.
    const Case cases[] = {
        {"same remote on A and C", {"XRF123", nullptr, "XRF123"}, {true, false, true}, {1, 0, 0}},
        {"two remotes on A and B", {"XRF123", "XRF456", nullptr}, {true, true, false}, {1, 1, 0}},
        {"REF link gets none", {"REF001", "XRF456", nullptr}, {false, true, false}, {0, 1, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const char *ips[3] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
        std::unique_ptr<Udp> peers[3];
        for (int i = 0; i < 3; ++i) {
            // Freed before the skip below, so a module this case leaves unused does not keep the
            // link of the case before.
            free_link(L().modules[i].link);
            if (!c.calls[i]) continue;
            const int port = c.xrf[i] ? xrf_port : ref_port;
            peers[i] = std::make_unique<Udp>(ips[i], port);
            set_link(i, c.calls[i], ips[i], port, 'A', i != 0);
        }
        tick_once();
        for (int i = 0; i < 3; ++i) {
            if (!peers[i]) continue;
            const auto got = peers[i]->drain(100);
            EXPECT_EQ(static_cast<int>(got.size()), c.expect[i]) << "module " << i;
            for (const Bytes &b : got) EXPECT_EQ(b, XRF_KEEPALIVE);
        }
    }
}

TEST_F(LoopTest, UnansweredLinkIsClearedOnThe31stTickWithoutUnlink) {
    Udp remote("127.0.0.3", ref_port);
    set_link(1, "REF001", "127.0.0.3", ref_port, 'C', true);
    // Writing the file while the link stands makes the empty text at the end prove that the
    // time-out rewrote it.
    print_status_file();
    EXPECT_NE(status_text(), "");
    for (int i = 0; i < 30; ++i) tick_once();
    EXPECT_TRUE(link_in_use(L().modules[1].link));
    tick_once();
    EXPECT_FALSE(link_in_use(L().modules[1].link));
    EXPECT_EQ(L().modules[1].link.local_module, ' ');
    EXPECT_EQ(log.count("Unlinked from [REF001  ] mod C\n"), 1);
    EXPECT_TRUE(remote.drain(100).empty());
    EXPECT_EQ(status_text(), "");
}

TEST_F(LoopTest, OneTickPerPassHoweverLongThePause) {
    add_dongle("127.0.0.4", 1, "DX1ABC", dongle_kind::xrf);
    // Five seconds are due, yet the countdown drops by one: the first pass makes a single tick and
    // the second does not catch up the rest.
    FakeClock::advance(5);
    loop_pass(0);
    loop_pass(0);
    EXPECT_EQ(L().dongle_users[host("127.0.0.4")]->countdown, LINK_COUNTDOWN - 1);
}

TEST_F(LoopTest, ClearedRunFlagEndsTheLoopBeforeAnythingElse) {
    Udp dongle("127.0.0.4");
    add_dongle("127.0.0.4", dongle.port(), "DX1ABC", dongle_kind::xrf);
    E().keep_running = false;
    // A tick is now due, so the dongle's silence shows that the run flag is checked before any
    // keepalive goes out.
    FakeClock::advance(1);
    EXPECT_FALSE(loop_pass(0));
    EXPECT_TRUE(dongle.drain(100).empty());
}

// Each socket is served at most once per pass.
TEST_F(LoopTest, AtMostOneDatagramPerSocketPerPass) {
    Udp peer("127.0.0.2");
    for (int port : {xrf_port, ref_port, rptr_port}) {
        peer.send(bytes_of("junk"), "127.0.0.1", port);
        peer.send(bytes_of("junk"), "127.0.0.1", port);
    }
    usleep(20000);
    loop_pass(0);
    // Exactly one datagram is still waiting on each socket.
    for (int s : {link_sock(link_proto::xrf, 0), link_sock(link_proto::ref, 0), E().rptr_sock}) {
        char buf[16];
        // Two datagrams of 4 bytes were sent to each port. One read that yields 4 and a second
        // that finds nothing mean the pass took exactly one.
        EXPECT_EQ(recv(s, buf, sizeof buf, MSG_DONTWAIT), 4);
        EXPECT_EQ(recv(s, buf, sizeof buf, MSG_DONTWAIT), -1);
    }
}

class StartupLinkTest : public EngineFixture {};

TEST_F(StartupLinkTest, ValidTextRequestsOnceInvalidTextNothing) {
    struct Case {
        const char *text;
        bool requested;
    };
    // The text is local module, six characters of gateway call, remote module: BXRF123C links B to
    // module C of XRF123. The others fail on module D at either end, a lower-case module, or a
    // text one character short.
    const Case cases[] = {
        {"BXRF123C", true}, {"DXRF123C", false}, {"BXRF123D", false}, {"bXRF123C", false}, {"BXRF123c", false},
        {"BXRF12C", false},
    };
    write_file(cfg().GWYS, "XRF123 127.0.0.2 " + std::to_string(xrf_port) + "\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Udp remote("127.0.0.2", xrf_port);
        for (auto &r : all_links()) free_link(r);
        E().gwy_list.clear();
        // The key is the call padded with blanks to eight characters, the same form the link
        // record holds afterwards.
        E().gwy_list["XRF123  "] = gateway_at("127.0.0.2", xrf_port);
        configure([&](config &cf) { cf.LINK_AT_STARTUP = startup_target(c.text); });
        loop_start();
        pump(3);  // the loop asks no more
        const auto got = remote.drain(100);
        if (c.requested) {
            ASSERT_EQ(got.size(), 5u);
            EXPECT_EQ(got[0], bytes_of("TE1ST   BC\0", 11));
            const link_record &r = L().modules[1].link;
            EXPECT_STREQ(r.remote_call, "XRF123  ");
            EXPECT_EQ(r.remote_module, 'C');
        } else {
            EXPECT_TRUE(got.empty());
            for (const link_record &r : all_links()) EXPECT_FALSE(link_in_use(r));
        }
    }
}

}  // namespace
