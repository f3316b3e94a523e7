// SPDX-License-Identifier: GPL-2.0-or-later
// DCS link control: the connect, ACK and NAK, keepalives both ways, the time-out, the
// unlink, the reflector dropping a module, and what strangers send to the DCS port.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>

#include "core/log_limit.h"
#include "control_fixture.h"
#include "core/link_target.h"
#include "fixture.h"
#include "frame_helpers.h"
#include "links/link_control.h"
#include "links/link_request.h"
#include "loop.h"

namespace {

// What we send, from the layout: the connect, our keepalive and the unlink.
Bytes connect_bytes(char site_mod, char refl_mod) {
    // The buffer starts as zeros, which supplies byte 10, the end of the version text and the
    // padding up to 519. The version is copied without its terminator and has 500 bytes of room
    // from byte 19.
    Bytes b(519, 0);
    std::memcpy(b.data(), "TE1ST  ", 7);
    b[7] = b[8] = static_cast<uint8_t>(site_mod);
    b[9] = static_cast<uint8_t>(refl_mod);
    std::memcpy(&b[11], "DCS001  ", 8);
    const std::string version = std::string("talvex ") + ENGINE_VERSION;
    std::memcpy(&b[19], version.data(), version.size());
    return b;
}

// 17 bytes: seven of callsign, the site module, a zero, seven of reflector name and the reflector
// module. The name has one space here, where the connect and the unlink carry it with two.
Bytes keepalive_bytes(char site_mod, char refl_mod) {
    Bytes b = bytes_of("TE1ST  ");
    b.push_back(static_cast<uint8_t>(site_mod));
    b.push_back(0);
    for (char c : std::string("DCS001 ")) b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(refl_mod));
    return b;
}

// 19 bytes, equal to the start of the connect except for byte 9, where a space replaces the
// reflector module. That space is what tells an unlink from a request.
Bytes unlink_bytes(char site_mod) {
    Bytes b = bytes_of("TE1ST  ");
    b.push_back(static_cast<uint8_t>(site_mod));
    b.push_back(static_cast<uint8_t>(site_mod));
    b.push_back(' ');
    b.push_back(0);
    for (char c : std::string("DCS001  ")) b.push_back(static_cast<uint8_t>(c));
    return b;
}

class DcsControl : public ControlFixture {
protected:
    void SetUp() override {
        ControlFixture::SetUp();
        // A failed ASSERT in the base SetUp returns from that function only, so without this check
        // the set-up would go on with a fixture that is not ready.
        if (HasFatalFailure()) return;
        reflector = listed_system("DCS001  ", "127.0.0.2", dcs_port);
        ASSERT_TRUE(reflector->ok());
    }
    void from_reflector(const Bytes &b) { deliver(*reflector, b, dcs_port); }
    // Module `site` asks for DCS001 module `refl`; the connect is taken off the wire.
    void request(char site, char refl) {
        // Taking the connect off the socket here means that a later drain shows just what the test
        // itself caused. An ASSERT in this helper ends the helper and not the test that called it.
        request_link(site, "DCS001  ", refl);
        ASSERT_EQ(reflector->drain(), std::vector<Bytes>{connect_bytes(site, refl)});
    }
    // Goes through the real exchange instead of setting the record, so the log then holds two
    // lines, the request and the connection. Modules 'A' to 'C' map to records 0 to 2.
    void linked(char site, char refl) {
        request(site, refl);
        from_reflector(dcs_reply("TE1ST", site, refl, "ACK"));
        ASSERT_EQ(rec(site - 'A').connected, 1) << log.dump();
    }

    std::unique_ptr<Udp> reflector;
};

// ------------------------------------------------------------------ linking

TEST_F(DcsControl, ConnectLeavesOnceFromTheDcsPort) {
    request_link('B', "DCS001  ", 'C');
    EXPECT_EQ(reflector->drain(), std::vector<Bytes>{connect_bytes('B', 'C')});
    EXPECT_EQ(ntohs(reflector->last_from.sin_port), dcs_port);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "sending link request from mod B to link with: [DCS001  ] mod C [127.0.0.2]\n"});
    // The record is taken as soon as the request goes out, with its protocol set; connected stays
    // 0 until the ACK, and the status file lists nothing before that.
    EXPECT_EQ(rec(1).proto, link_proto::dcs);
    EXPECT_EQ(rec(1).connected, 0);
    EXPECT_EQ(status_text(), "") << "a request is not a link yet";
}

TEST_F(DcsControl, Replies) {
    struct Case {
        const char *name;
        Bytes reply;
        bool connected_before;
        const char *log_line;  // nullptr: none
        bool connected_after, cleared;
    };
    // The ACK must still match, so the site module has to be recognised by something other than
    // byte 7.
    Bytes odd_byte7 = dcs_reply("TE1ST", 'B', 'C', "ACK");
    odd_byte7[7] = 'X';
    // The refusal and the unlink confirmation are both NAKs and differ in the reflector module:
    // 'C' ends the link, while a space leaves even a connected record alone. A reply must match
    // the site, its module and the reflector module before it changes anything.
    const Case cases[] = {
        {"ACK connects", dcs_reply("TE1ST", 'B', 'C', "ACK"), false, "Connected from: [DCS001  ] C\n", true, false},
        {"ACK again changes nothing", dcs_reply("TE1ST", 'B', 'C', "ACK"), true, nullptr, true, false},
        {"byte 7 is not looked at", odd_byte7, false, "Connected from: [DCS001  ] C\n", true, false},
        {"ACK for another site module", dcs_reply("TE1ST", 'A', 'C', "ACK"), false, nullptr, false, false},
        {"ACK for another reflector module", dcs_reply("TE1ST", 'B', 'D', "ACK"), false, nullptr, false, false},
        {"ACK for another site", dcs_reply("N0OTHER", 'B', 'C', "ACK"), false, nullptr, false, false},
        {"NAK refuses a request", dcs_reply("TE1ST", 'B', 'C', "NAK"), false,
         "Link module B to [DCS001  ] C is rejected\n", false, true},
        {"NAK ends a link", dcs_reply("TE1ST", 'B', 'C', "NAK"), true, "Link module B to [DCS001  ] C is rejected\n",
         false, true},
        {"an unlink confirmation is no refusal", dcs_reply("TE1ST", 'B', ' ', "NAK"), true, nullptr, true, false},
        {"another word", dcs_reply("TE1ST", 'B', 'C', "ACX"), false, nullptr, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        request('B', 'C');
        // The flag is set by hand, so the status file has to be brought in line before the reply.
        // Otherwise "ACK again changes nothing" would look for a line that no change had caused to
        // be written.
        rec(1).connected = c.connected_before;
        status_changed();
        pump(1);
        // Drops the line logged by the request, so the comparison below sees the effect of the
        // reply alone.
        log.clear();
        from_reflector(c.reply);
        EXPECT_EQ(log.lines(), c.log_line ? std::vector<std::string>{c.log_line} : std::vector<std::string>{});
        EXPECT_EQ(rec(1).connected, c.connected_after ? 1 : 0);
        EXPECT_EQ(free_rec(1), c.cleared);
        // The status file lists exactly the confirmed links.
        EXPECT_EQ(status_text().find("B,DCS001  ,C,127.0.0.2,") != std::string::npos, c.connected_after)
            << status_text();
        EXPECT_TRUE(reflector->drain(30).empty()) << "replies are not answered";
        // Leaves module B free for the next case. It must send nothing, since the next request
        // expects the connect as the one datagram on the socket.
        free_link(rec(1));
    }
}

TEST_F(DcsControl, AnnouncementsOfLinkFailureAndUnlink) {
    // With no announcement files the playback names the file and text it was asked for.
    configure([&](config &cf) { cf.ANNOUNCE = true; });
    configure([&](config &cf) { cf.DELAY_BEFORE = 1; });
    // Three events lead to three announcements: the ACK for A, the NAK for B and the drop of A.
    // The request for B on its own announces nothing.
    linked('A', 'C');
    request('B', 'A');
    from_reflector(dcs_reply("TE1ST", 'B', 'A', "NAK"));
    from_reflector(dcs_dropped("TE1ST", 'A', "DCS001"));
    // The texts are padded with spaces to 20 characters: "LINKED DCS001 C" has 15 and gets five
    // more.
    EXPECT_EQ(announced_files(3), announcement_lines({
                                      {"linked.dat", 'A', "LINKED DCS001 C     "},
                                      {"failed_linked.dat", 'B', "FAILED TO LINK      "},
                                      {"unlinked.dat", 'A', "UNLINKED            "},
                                  }))
        << log.dump();
}

// --------------------------------------------------------------- keepalives

TEST_F(DcsControl, OurKeepaliveEverySecondTheirsHoldTheLinkSilenceEndsIt) {
    linked('B', 'C');
    reflector->drain(20);
    // Three rounds of 25 ticks make 75 seconds, well past the 30 that a silent link lasts, so the
    // link survives only because a keepalive closes each round. Rounds 0 and 2 use the module form
    // and round 1 the name form, so both are shown to count.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 25; ++i) {
            tick_once();
            // Exactly one keepalive a second, never an answer to the reflector's.
            ASSERT_EQ(reflector->drain(30), std::vector<Bytes>{keepalive_bytes('B', 'C')});
        }
        from_reflector(round % 2 ? dcs_name_keepalive("DCS001  ") : dcs_module_keepalive("DCS001", 'C', "TE1ST", 'B'));
        EXPECT_TRUE(reflector->drain(30).empty());
    }
    EXPECT_EQ(rec(1).connected, 1);
    // The last keepalive set the countdown to 30. Thirty ticks use it up and the link still
    // stands; the next tick ends it.
    for (int i = 0; i < 30; ++i) tick_once();
    EXPECT_FALSE(free_rec(1));
    log.clear();
    tick_once();
    EXPECT_TRUE(free_rec(1));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Unlinked from [DCS001  ] mod C\n"});
    EXPECT_EQ(status_text(), "");
    // Clears our keepalives from the silent seconds, which would otherwise hide whether the freed
    // link still sends.
    reflector->drain(30);
    tick_once();
    EXPECT_TRUE(reflector->drain(30).empty()) << "a lost link gets nothing more";
}

TEST_F(DcsControl, OnlyKeepalivesForTheLinkRefreshIt) {
    linked('B', 'C');
    struct Case {
        const char *name;
        Bytes keepalive;
        bool refreshes;
    };
    Bytes no_nul = dcs_name_keepalive("DCS001  ");
    no_nul[8] = ' ';
    const Case cases[] = {
        {"name", dcs_name_keepalive("DCS001  "), true},
        {"another reflector's name", dcs_name_keepalive("DCS002  "), false},
        {"name not ended by NUL", no_nul, false},
        {"modules", dcs_module_keepalive("DCS001", 'C', "TE1ST", 'B'), true},
        {"another reflector module", dcs_module_keepalive("DCS001", 'D', "TE1ST", 'B'), false},
        {"another site module", dcs_module_keepalive("DCS001", 'C', "TE1ST", 'A'), false},
        {"another site", dcs_module_keepalive("DCS001", 'C', "N0OTHER", 'B'), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A value away from 30 makes a refresh visible: a matching keepalive brings it back to 30,
        // and one for another link leaves 5.
        rec(1).countdown = 5;
        from_reflector(c.keepalive);
        EXPECT_EQ(rec(1).countdown, c.refreshes ? 30 : 5);
        EXPECT_TRUE(reflector->drain(20).empty());
    }
    EXPECT_TRUE(log.lines().size() == 2) << log.dump();  // the request and the connection only
}

// A request runs on the same countdown as a link: 30 ticks pass and the 31st frees the module. Our
// keepalives start with the ACK, so the socket stays empty until then.
TEST_F(DcsControl, UnansweredConnectGetsNoKeepalivesAndTimesOut) {
    request('B', 'C');
    for (int i = 0; i < 30; ++i) tick_once();
    EXPECT_TRUE(reflector->drain(30).empty());
    EXPECT_FALSE(free_rec(1));
    tick_once();
    EXPECT_TRUE(free_rec(1));
    EXPECT_TRUE(log.has("Unlinked from [DCS001  ] mod C\n")) << log.dump();
}

// Each module is a link of its own at the reflector: its own connect, ACK and keepalive.
TEST_F(DcsControl, TwoModulesToOneReflectorAreTwoLinks) {
    request('A', 'A');
    request('C', 'B');
    from_reflector(dcs_reply("TE1ST", 'A', 'A', "ACK"));
    EXPECT_EQ(rec(0).connected, 1);
    // An ACK from the shared address confirms just the module it names, so the request of module C
    // is still waiting here.
    EXPECT_EQ(rec(2).connected, 0);
    from_reflector(dcs_reply("TE1ST", 'C', 'B', "ACK"));
    EXPECT_EQ(rec(2).connected, 1);
    tick_once();
    auto got = reflector->drain();
    // Both lists are sorted because the order in which the modules send within one tick is not
    // part of what is tested.
    std::sort(got.begin(), got.end());
    std::vector<Bytes> want{keepalive_bytes('A', 'A'), keepalive_bytes('C', 'B')};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // The same reflector module for a second site module is refused before anything is sent.
    request_link('B', "DCS001  ", 'A');
    EXPECT_TRUE(reflector->drain(50).empty());
    EXPECT_TRUE(log.has("Another mod(A) is already linked to DCS001   A\n")) << log.dump();
}

// The start-up link and a home go out as DCS connects; a refused home is tried again.
TEST_F(DcsControl, StartupLinkAndHomeReflector) {
    // "ADCS001B" starts with the local module: A links to DCS001 module B. The home target below
    // has no such letter, because HOME_C already says which module it belongs to.
    configure([&](config &cf) { cf.LINK_AT_STARTUP = startup_target("ADCS001B"); });
    configure([&](config &cf) { parse_link_target("DCS001C", 7, target_form::remote, cf.HOME_C); });
    loop_start();
    auto got = reflector->drain();
    std::sort(got.begin(), got.end());
    std::vector<Bytes> want{connect_bytes('A', 'B'), connect_bytes('C', 'C')};
    std::sort(want.begin(), want.end());
    ASSERT_EQ(got, want);

    from_reflector(dcs_reply("TE1ST", 'A', 'B', "ACK"));
    from_reflector(dcs_reply("TE1ST", 'C', 'C', "NAK"));
    EXPECT_EQ(rec(0).connected, 1);
    EXPECT_TRUE(free_rec(2));
    // The NAK freed module C, and the next tick finds it without its home and starts the wait of
    // 10 seconds that the log line names.
    tick_once();
    EXPECT_TRUE(log.has("Module C not linked to home [DCS001  ] C, trying again in 10 seconds\n")) << log.dump();
    for (int i = 0; i < 10; ++i) tick_once();
    got.clear();
    // Module A is linked and sends a 17-byte keepalive each second meanwhile. Keeping just the
    // 519-byte datagrams leaves the connects, and exactly one must have gone out during the wait.
    for (const Bytes &b : reflector->drain())
        if (b.size() == 519) got.push_back(b);
    EXPECT_EQ(got, std::vector<Bytes>{connect_bytes('C', 'C')});
    from_reflector(dcs_reply("TE1ST", 'C', 'C', "ACK"));
    EXPECT_EQ(rec(2).connected, 1);
}

// The status JSON, and so the dashboard and the window, name the protocol and the stream.
TEST_F(DcsControl, StatusJsonShowsTheLinkAndItsStream) {
    const std::string path = tmpdir + "/status.json";
    configure([&](config &cf) { std::snprintf(cf.STATUS_JSON, sizeof cf.STATUS_JSON, "%s", path.c_str()); });
    linked('B', 'C');
    // With exceptions turned off, a broken file gives a discarded value, so the check below can
    // fail with the file's text in the message.
    nlohmann::json j = nlohmann::json::parse(read_file(path), nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << read_file(path);
    EXPECT_EQ(j["modules"][1]["link"]["protocol"], "DCS");
    EXPECT_EQ(j["modules"][1]["link"]["remote"], "DCS001");
    EXPECT_EQ(j["modules"][1]["link"]["state"], "connected");

    DcsFrame f;
    // A single frame without the end mark opens the stream and leaves it open, so only the silence
    // that follows can end it.
    from_reflector(dcs_frame(f, 0, 0));
    j = nlohmann::json::parse(read_file(path), nullptr, false);
    EXPECT_EQ(j["modules"][1]["on_air"]["from"], "DCS001 C") << j.dump();
    // The stream stops: 1.6 s later it is over on the module too.
    FakeClock::advance_ms(1600);
    pump(1);
    // The parsed object is a snapshot, so the file has to be read again to see the change.
    j = nlohmann::json::parse(read_file(path), nullptr, false);
    EXPECT_EQ(j["modules"][1]["on_air"], nullptr) << j.dump();
}

// ------------------------------------------------------------------ unlinking

TEST_F(DcsControl, UnlinkSendsTheUnlinkAndFreesTheModule) {
    linked('B', 'C');
    log.clear();
    link_end(L().modules[1].link, link_end_reason::going_home);
    EXPECT_EQ(reflector->drain(), std::vector<Bytes>{unlink_bytes('B')});
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Unlinked from [DCS001  ] mod C\n"});
    EXPECT_TRUE(free_rec(1));
    // The status file is checked after a pass of the loop, which gives the program the chance to
    // rewrite it.
    pump(1);
    EXPECT_EQ(status_text(), "");
    // The reflector's confirmation finds nothing to change.
    from_reflector(dcs_reply("TE1ST", 'B', ' ', "NAK"));
    // One line is still the "Unlinked from" of link_end: the late NAK must neither log a rejection
    // nor touch the free record.
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(DcsControl, ShutdownUnlinksEveryDcsLink) {
    linked('A', 'B');
    request('C', 'C');  // still waiting: unlinked all the same
    // Empties the socket first, so the comparison below covers only what the shutdown sends.
    reflector->drain(20);
    links_shutdown();
    auto got = reflector->drain();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<Bytes>{unlink_bytes('A'), unlink_bytes('C')}));
    EXPECT_TRUE(free_rec(0));
    EXPECT_TRUE(free_rec(2));
}

TEST_F(DcsControl, DroppedByTheReflector) {
    // The cases share these two links and build on each other, so the drop that really ends module
    // A comes last. Module C is linked to the same reflector and has to outlive it, which shows
    // that a drop affects one module and not the whole reflector.
    linked('A', 'B');
    linked('C', 'C');
    struct Case {
        const char *name;
        Bytes dropped;
        bool a_goes, c_goes;
    } cases[] = {
        {"another site", dcs_dropped("N0OTHER", 'A', "DCS001"), false, false},
        {"another reflector", dcs_dropped("TE1ST", 'A', "DCS002"), false, false},
        {"module B, which is not linked", dcs_dropped("TE1ST", 'B', "DCS001"), false, false},
        {"module A", dcs_dropped("TE1ST", 'A', "DCS001"), true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        from_reflector(c.dropped);
        EXPECT_EQ(free_rec(0), c.a_goes);
        EXPECT_EQ(free_rec(2), c.c_goes);
        EXPECT_EQ(log.lines(), c.a_goes ? std::vector<std::string>{"Module A to [DCS001  ] B is unlinked\n"}
                                        : std::vector<std::string>{});
    }
    EXPECT_EQ(status_text().find("A,DCS001"), std::string::npos) << status_text();
    EXPECT_NE(status_text().find("C,DCS001  ,C,127.0.0.2,"), std::string::npos) << status_text();
}

// ------------------------------------------------------------------ strangers

// Nothing that arrives from anyone but the linked reflector's address and port changes a
// link, writes a file or gets an answer; only a connect is logged, once a minute per sender.
TEST_F(DcsControl, StrangersChangeNothing) {
    linked('B', 'C');
    // With 7 left, a stranger's keepalive that was wrongly accepted would show as 30.
    rec(1).countdown = 7;
    log.clear();
    // Two kinds of stranger: another address, and the reflector's own address with a port chosen
    // by the system. The gateway socket listens for voice that should not have been passed on.
    Udp stranger("127.0.0.3", 0), other_port("127.0.0.2", 0), gateway("127.0.0.1", g2_port);
    Bytes connect = connect_bytes('A', 'C');
    std::memcpy(connect.data(), "N0SITE ", 7);
    DcsFrame f;
    // Most of these would act on the link or start a stream if the reflector sent them: the NAK,
    // the keepalives, the drop and the voice frames, 0x41 being frame 1 with the end mark.
    const Bytes frames[] = {
        dcs_reply("TE1ST", 'B', 'C', "NAK"),
        dcs_name_keepalive("DCS001  "),
        dcs_module_keepalive("DCS001", 'C', "TE1ST", 'B'),
        dcs_dropped("TE1ST", 'B', "DCS001"),
        dcs_frame(f, 0, 0),
        dcs_frame(f, 0x41, 1),
        unlink_bytes('B'),
        Bytes(1000, 0x30),
    };
    // With the file gone, its absence at the end proves that nothing wrote it in between;
    // comparing contents would miss a rewrite with the same text.
    std::remove(cfg().STATUS_FILE);
    for (Udp *from : {&stranger, &other_port}) {
        for (const Bytes &b : frames) {
            SCOPED_TRACE(b.size());
            deliver(*from, b, dcs_port);
        }
    }
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    EXPECT_EQ(rec(1).connected, 1);
    EXPECT_EQ(rec(1).countdown, 7);
    EXPECT_TRUE(gateway.drain(50).empty());
    EXPECT_TRUE(stranger.drain(10).empty());
    EXPECT_TRUE(other_port.drain(10).empty());
    EXPECT_TRUE(reflector->drain(10).empty());
    EXPECT_EQ(access(cfg().STATUS_FILE, F_OK), -1) << "the status file was written";

    // Links in are not admitted; a site that keeps asking is logged once a minute.
    for (int i = 0; i < 3; ++i) deliver(stranger, connect, dcs_port);
    // Three connects give one line; the other two are counted and reported as "repeated 2 times"
    // once the period is over.
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "Incoming DCS link from N0SITE ,127.0.0.3 not admitted: DCS links are made from here\n"});
    EXPECT_TRUE(stranger.drain(50).empty());
    EXPECT_TRUE(free_rec(0));
    EXPECT_TRUE(free_rec(2));
    // Module B's own countdown may run out during these ticks, so the log is searched for the line
    // and not compared as a whole.
    for (int i = 0; i < LOG_LIMIT_SECONDS; ++i) tick_once();
    EXPECT_TRUE(log.has("not admitted: DCS links are made from here (repeated 2 times)\n")) << log.dump();
}

// Random datagrams of every length the protocol knows: from strangers they change nothing
// at all; from the reflector itself they may end the link but never leave a record unsound.
TEST_F(DcsControl, RandomDatagramsLeaveRecordsSound) {
    linked('B', 'C');
    Udp stranger("127.0.0.3", 0), gateway("127.0.0.1", g2_port);
    std::mt19937 rng(2051);
    // The lengths the protocol uses stand beside near misses such as 13 and 15 or 99 and 101, the
    // empty datagram and one longer than a connect.
    const size_t lengths[] = {9, 14, 17, 19, 22, 100, 519, 0, 1, 13, 15, 99, 101, 600};
    // Mixes modules that exist here with a space, a letter beyond them, zero and 0xFF, so the
    // module bytes are often almost right.
    const uint8_t letters[] = {'A', 'B', 'C', ' ', 'D', 0, 0xFF};
    auto random_datagram = [&]() {
        const size_t len = lengths[rng() % (sizeof lengths / sizeof lengths[0])];
        Bytes d(len);
        for (auto &x : d) x = static_cast<uint8_t>(rng());
        // Half of the longer datagrams start with a real name. Purely random bytes would nearly
        // all fail the first comparison and leave the later checks untried.
        if (len >= 14 && rng() % 2) std::memcpy(d.data(), rng() % 2 ? "TE1ST  " : "DCS001 ", 7);
        if (len >= 14 && rng() % 2) {
            d[7] = letters[rng() % sizeof letters];
            d[8] = letters[rng() % sizeof letters];
            d[9] = letters[rng() % sizeof letters];
        }
        // Four bytes of a three-letter literal include its terminator, so the word ends in a zero
        // as a genuine reply does.
        if (len == 14 && rng() % 2) std::memcpy(d.data() + 10, rng() % 2 ? "ACK" : "NAK", 4);
        if (len == 100 && rng() % 2) std::memcpy(d.data(), "0001", 4);
        return d;
    };

    for (int i = 0; i < 300; ++i) stranger.send(random_datagram(), "127.0.0.1", dcs_port);
    // More passes than datagrams, so that the whole batch has been handled before the record is
    // checked.
    pump(320);
    EXPECT_EQ(rec(1).connected, 1);
    // The test's clock has not moved since the ACK, so the countdown must still be at its full
    // value.
    EXPECT_EQ(rec(1).countdown, 30);
    EXPECT_TRUE(gateway.drain(50).empty());
    EXPECT_TRUE(stranger.drain(10).empty());

    for (int batch = 0; batch < 10; ++batch) {
        for (int i = 0; i < 50; ++i) reflector->send(random_datagram(), "127.0.0.1", dcs_port);
        pump(55);
        // Ten batches move the clock by 7 seconds in all, less than the 30 of the countdown, so a
        // link that is gone was ended by a datagram and not by silence. The steps also let streams
        // opened by random frames run into their time-out.
        FakeClock::advance_ms(700);
        pump(2);
        gateway.drain(1);
        reflector->drain(1);
    }
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const link_record &r = rec(i);
        // An empty remote_call marks a free record, and the other fields must then be at their
        // free values. A record that is half cleared, say with connected still 1, is what this
        // looks for.
        if (r.remote_call[0] == '\0') {
            EXPECT_EQ(r.remote_module, ' ');
            EXPECT_EQ(r.connected, 0);
            EXPECT_EQ(r.proto, link_proto::none);
        } else {
            // The random bytes may end the link of module B, but they must not create one on A or
            // C or point B somewhere else.
            EXPECT_EQ(i, 1);
            EXPECT_STREQ(r.remote_call, "DCS001  ");
            EXPECT_EQ(r.remote_module, 'C');
            EXPECT_EQ(r.proto, link_proto::dcs);
        }
    }
    // Still serving: the module links again.
    free_link(rec(1));
    reflector->drain(10);
    linked('B', 'C');
}

}  // namespace
