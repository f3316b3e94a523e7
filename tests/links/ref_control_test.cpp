// SPDX-License-Identifier: GPL-2.0-or-later
// REF link control: connect acknowledgement and login, login replies, keepalives,
// update notices, disconnects, DONGLE-p users and hostile input on the REF port.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>

#include "links/link_record.h"
#include "core/frames.h"
#include "control_fixture.h"
#include "fixture.h"
#include "frame_helpers.h"
#include "links/link_control.h"
#include "links/link_request.h"
#include "reports/status_file.h"

namespace {

Bytes login_bytes(const char *call8) { return ref_login(bytes_of(call8, 8)); }

class RefControl : public ControlFixture {
protected:
    void SetUp() override {
        ControlFixture::SetUp();
        remote = listed_system("REF001  ", "127.0.0.2", ref_port);
        dongle = std::make_unique<Udp>("127.0.0.4", 0);
        ASSERT_TRUE(remote->ok() && dongle->ok());
    }
    // Module B asks for REF001 C and the connect request is taken off the wire.
    void request_b() {
        request_link('B', "REF001  ", 'C');
        ASSERT_EQ(remote->drain(), std::vector<Bytes>{REF_CONNECT_REQ});
    }

    std::unique_ptr<Udp> remote, dongle;
};

// ------------------------------------------------------------------- REF links

TEST_F(RefControl, ConnectAcknowledgementIsAnsweredWithTheLogin) {
    struct Case {
        const char *login_call;
        Bytes call_bytes;
    } cases[] = {
        {"N0ABC   ", {'N', '0', 'A', 'B', 'C', 0, 0, 0}},
        {"N0ABCDEF", {'N', '0', 'A', 'B', 'C', 'D', 'E', 'F'}},
        {"N0 AB   ", {'N', '0', ' ', 'A', 'B', 0, 0, 0}},
        {"        ", {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.login_call);
        configure([&](config &cf) { std::memcpy(cf.LOGIN_CALL, c.login_call, 9); });
        request_b();
        rec(1).countdown = 7;
        log.clear();
        Bytes want{0x1C, 0xC0, 0x04, 0x00};
        want.insert(want.end(), c.call_bytes.begin(), c.call_bytes.end());
        want.resize(20, 0);
        for (char ch : std::string("DV019999")) want.push_back(static_cast<uint8_t>(ch));

        // Every acknowledgement is answered, the record stays as it was.
        for (int i = 0; i < 2; ++i) {
            deliver(*remote, REF_CONNECT_REQ, ref_port);
            EXPECT_EQ(remote->drain(), std::vector<Bytes>{want});
        }
        EXPECT_EQ(log.lines(), std::vector<std::string>(2, "Connected to call REF001  \n"));
        EXPECT_EQ(rec(1).connected, 0);
        EXPECT_EQ(rec(1).countdown, 7);
    }
}

// A connect request or a login the network lost is sent again every two seconds, so the
// module does not wait half a minute for an answer that cannot come.
TEST_F(RefControl, UnansweredConnectAndLoginAreSentAgain) {
    request_b();
    for (int i = 0; i < 4; ++i) tick_once();
    EXPECT_EQ(remote->drain(), std::vector<Bytes>(2, REF_CONNECT_REQ)) << "after 2 and 4 seconds";
    deliver(*remote, REF_CONNECT_REQ, ref_port);  // answered: the login is next
    const Bytes login = login_bytes("TE1ST\0\0\0");
    EXPECT_EQ(remote->drain(), std::vector<Bytes>{login});
    for (int i = 0; i < 4; ++i) tick_once();
    EXPECT_EQ(remote->drain(), std::vector<Bytes>(2, login));
    deliver(*remote, ref_login_reply("OKRW"), ref_port);
    EXPECT_EQ(rec(1).connected, 1);
    for (int i = 0; i < 6; ++i) tick_once();
    EXPECT_EQ(remote->drain(50), std::vector<Bytes>(6, REF_KEEPALIVE)) << "only our keepalive once logged in";
}

// Never answered, the request goes out every two seconds until the link times out.
TEST_F(RefControl, NeverAnsweredConnectIsRepeatedUntilTheTimeOut) {
    request_b();
    for (int i = 0; i < 31; ++i) tick_once();
    EXPECT_EQ(remote->drain(), std::vector<Bytes>(15, REF_CONNECT_REQ));
    EXPECT_TRUE(free_rec(1));
    EXPECT_EQ(log.count("Unlinked from [REF001  ] mod C\n"), 1) << log.dump();
    for (int i = 0; i < 4; ++i) tick_once();
    EXPECT_TRUE(remote->drain(50).empty());
}

TEST_F(RefControl, LoginReplies) {
    struct Case {
        const char *name;
        Bytes reply;
        bool connected_before;
        const char *log_line;  // nullptr: none
        bool connected_after, cleared;
    } cases[] = {
        {"OKRW connects", ref_login_reply("OKRW"), false, "Login OK to call REF001   mod C\n", true, false},
        {"OKR and any eighth byte", ref_login_reply("OKR\xFF"), false, "Login OK to call REF001   mod C\n", true, false},
        {"OKRW again changes nothing", ref_login_reply("OKRW"), true, nullptr, true, false},
        {"FAIL while waiting", ref_login_reply("FAIL"), false, "Login failed to call REF001   mod C\n", false, true},
        {"FAIL when connected", ref_login_reply("FAIL"), true, "Login failed to call REF001   mod C\n", false, true},
        {"BUSY", ref_login_reply("BUSY"), false, "Busy or unknown status from call REF001   mod C\n", false, true},
        {"FAIX", ref_login_reply("FAIX"), false, nullptr, false, false},
        {"OKXW", ref_login_reply("OKXW"), false, nullptr, false, false},
        {"wrong head", Bytes{0x08, 0xC0, 0x05, 0x00, 'O', 'K', 'R', 'W'}, false, nullptr, false, false},
    };
    configure([&](config &cf) { std::snprintf(cf.STATUS_JSON, sizeof cf.STATUS_JSON, "%s/status.json", tmpdir.c_str()); });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        request_b();
        rec(1).connected = c.connected_before;
        print_status_file();
        log.clear();
        deliver(*remote, c.reply, ref_port);
        EXPECT_EQ(log.lines(), c.log_line ? std::vector<std::string>{c.log_line} : std::vector<std::string>{});
        EXPECT_EQ(rec(1).connected, c.connected_after ? 1 : 0);
        EXPECT_EQ(free_rec(1), c.cleared);
        // The status file lists exactly the confirmed links; the status JSON the waiting ones too.
        EXPECT_EQ(status_text().find("B,REF001  ,C,127.0.0.2,") != std::string::npos, c.connected_after)
            << status_text();
        EXPECT_EQ(read_file(cfg().STATUS_JSON).find("REF001") == std::string::npos, c.cleared);
        EXPECT_TRUE(remote->drain(30).empty()) << "replies are not answered";
        free_link(rec(1));
    }
}

TEST_F(RefControl, RepliesFromAnotherAddressOrPortAreIgnored) {
    request_b();
    Udp other_ip("127.0.0.3", ref_port), other_port("127.0.0.2", 0);
    for (Udp *from : {&other_ip, &other_port}) {
        deliver(*from, REF_CONNECT_REQ, ref_port);
        deliver(*from, ref_login_reply("OKRW"), ref_port);
        deliver(*from, REF_KEEPALIVE, ref_port);
        deliver(*from, REF_DISCONNECT_REQ, ref_port);
        EXPECT_EQ(rec(1).connected, 0);
        EXPECT_FALSE(free_rec(1));
        EXPECT_TRUE(remote->drain(30).empty());
    }
    EXPECT_TRUE(other_port.drain(30).empty()) << "no login, no keepalive, no echo to another port";

    // A REF system at an XRF port is no REF link: its reply is a stranger's.
    set_link(1, "REF001", "127.0.0.2", xrf_port, 'C', false);
    deliver(*remote, ref_login_reply("OKRW"), ref_port);
    EXPECT_EQ(rec(1).connected, 0);
}

TEST_F(RefControl, TwoModulesShareOneRefSystem) {
    request_link('A', "REF001  ", 'B');
    request_link('B', "REF001  ", 'C');
    EXPECT_EQ(remote->drain(), std::vector<Bytes>{REF_CONNECT_REQ}) << "one connect request for both";

    deliver(*remote, REF_CONNECT_REQ, ref_port);
    const auto logins = remote->drain();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0], login_bytes("TE1ST\0\0\0"));

    log.clear();
    deliver(*remote, ref_login_reply("OKRW"), ref_port);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Login OK to call REF001   mod B\n", "Login OK to call REF001   mod C\n"}));
    EXPECT_EQ(rec(0).connected, 1);
    EXPECT_EQ(rec(1).connected, 1);

    // One keepalive of our own a second for the one connection; the system's keepalive gets
    // one answer and refreshes both.
    rec(0).countdown = 4;
    rec(1).countdown = 9;
    tick_once();
    EXPECT_EQ(remote->drain(50), std::vector<Bytes>{REF_KEEPALIVE});
    deliver(*remote, REF_KEEPALIVE, ref_port);
    EXPECT_EQ(remote->drain(), std::vector<Bytes>{REF_KEEPALIVE});
    EXPECT_EQ(rec(0).countdown, link_silence_seconds(link_proto::ref));
    EXPECT_EQ(rec(1).countdown, link_silence_seconds(link_proto::ref));
    EXPECT_EQ(ntohs(remote->last_from.sin_port), ref_port);

    // Update notices hold both as well, without a reply.
    rec(0).countdown = 4;
    rec(1).countdown = 9;
    Bytes notice{0x18, 0xC0, 0x03, 0x00};
    for (char ch : std::string("N0XYZ   REF001 C1234")) notice.push_back(static_cast<uint8_t>(ch));
    log.clear();
    deliver(*remote, notice, ref_port);
    EXPECT_EQ(log.lines(), std::vector<std::string>(2, "Update: call=N0XYZ   , rptr=REF001 C\n"));
    EXPECT_EQ(rec(0).countdown, link_silence_seconds(link_proto::ref));
    EXPECT_EQ(rec(1).countdown, link_silence_seconds(link_proto::ref));
    EXPECT_TRUE(remote->drain(30).empty());

    // The remote disconnects: echoed once, both records gone, status file emptied.
    log.clear();
    deliver(*remote, REF_DISCONNECT_REQ, ref_port);
    EXPECT_EQ(remote->drain(), std::vector<Bytes>{REF_DISCONNECT_REQ});
    EXPECT_TRUE(free_rec(0));
    EXPECT_TRUE(free_rec(1));
    // Both were up, and a system's disconnect is no user's unlink: both are tried again.
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 4u) << log.dump();
    EXPECT_EQ(lines[0], "Call REF001   disconnected\n");
    EXPECT_EQ(lines[1].rfind("Module A lost its link to [REF001  ] B, trying again in ", 0), 0u);
    EXPECT_EQ(lines[2], "Call REF001   disconnected\n");
    EXPECT_EQ(lines[3].rfind("Module B lost its link to [REF001  ] C, trying again in ", 0), 0u);
    EXPECT_EQ(status_text().find("127.0.0.2"), std::string::npos) << status_text();
}

// A module that joins a REF system another module is already logged in to: no second
// connect and no second login reply will come, so it is linked at once.
TEST_F(RefControl, ModuleJoiningALoggedInSystemIsLinkedAtOnce) {
    configure([&](config &cf) { cf.ANNOUNCE = true; });
    Udp gateway("127.0.0.1", g2_port);
    request_link('A', "REF001  ", 'B');
    remote->drain();
    deliver(*remote, REF_CONNECT_REQ, ref_port);
    remote->drain();
    deliver(*remote, ref_login_reply("OKRW"), ref_port);
    ASSERT_EQ(rec(0).connected, 1);
    log.clear();

    request_link('B', "REF001  ", 'C');
    pump(1);
    EXPECT_TRUE(remote->drain(50).empty()) << "the one connection serves both";
    EXPECT_EQ(rec(1).connected, 1);
    EXPECT_TRUE(log.has("Login OK to call REF001   mod C\n")) << log.dump();
    EXPECT_NE(status_text().find("B,REF001  ,C,127.0.0.2,"), std::string::npos) << status_text();
    const std::string announced = "sending File:[" + tmpdir + "/linked.dat], mod:[B], RADIO_ID=[LINKED REF001 C     ]\n";
    EXPECT_TRUE(play_until([&] { return log.has(announced); })) << log.dump();

    // Its streams are relayed at once: the reflector's stream for module C reaches the gateway.
    Bytes h = dsvt_frame(DSVT_HEADER_LEN, 0x10, 0x44, 0x55, 0x80);
    std::memcpy(&h[DSVT_RPT2], "REF001 C", 8);
    std::memcpy(&h[DSVT_RPT1], "REF001 G", 8);
    std::memcpy(&h[DSVT_UR], "CQCQCQ  ", 8);
    std::memcpy(&h[DSVT_MY], "N0ABC   ", 8);
    gateway.drain(100);
    deliver(*remote, ref_framed(h), ref_port);
    const Bytes got = gateway.recv();
    ASSERT_EQ(got.size(), 56u);
    EXPECT_EQ(field(got, DSVT_RPT2), "TE1ST  B");

    // A module joining while the login is still awaited rides on it as before.
    free_link(rec(0));
    free_link(rec(1));
    remote->drain(50);
    request_link('A', "REF001  ", 'B');
    request_link('C', "REF001  ", 'A');
    EXPECT_EQ(remote->drain(), std::vector<Bytes>{REF_CONNECT_REQ});
    EXPECT_EQ(rec(2).connected, 0);
}

// Ours once a second, and theirs answered: the link lives while the system is heard.
TEST_F(RefControl, KeepalivesHoldTheLinkSilenceEndsIt) {
    const int silence = link_silence_seconds(link_proto::ref);
    request_b();
    deliver(*remote, ref_login_reply("OKRW"), ref_port);
    remote->drain();
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < silence; ++i) tick_once();
        deliver(*remote, Bytes{0x03, 0x60, 0x7F}, ref_port);  // any three bytes
        EXPECT_EQ(remote->drain(), std::vector<Bytes>(silence + 1, REF_KEEPALIVE));
    }
    EXPECT_EQ(rec(1).connected, 1);
    for (int i = 0; i < silence; ++i) tick_once();
    EXPECT_FALSE(free_rec(1));
    tick_once();
    EXPECT_TRUE(free_rec(1));
    EXPECT_EQ(log.count("Unlinked from [REF001  ] mod C\n"), 1);
    EXPECT_EQ(remote->drain(50), std::vector<Bytes>(silence + 1, REF_KEEPALIVE)) << "no disconnect for a lost link";
}

// The gateway list decides: a system listed on a port other than the XRF one is a REF
// system, spoken to and heard from at that port.
TEST_F(RefControl, RefSystemListedOnAnotherPortLinksAndUnlinks) {
    // A port of its own: the next number may be another test program's.
    const int other_port = free_port();
    Udp system("127.0.0.3", other_port);
    ASSERT_TRUE(system.ok());
    E().gwy_list["REF002  "] = gateway_at("127.0.0.3", other_port);
    request_link('A', "REF002  ", 'B');
    ASSERT_EQ(system.drain(), std::vector<Bytes>{REF_CONNECT_REQ});
    deliver(system, REF_CONNECT_REQ, ref_port);
    EXPECT_EQ(system.drain(), std::vector<Bytes>{login_bytes("TE1ST\0\0\0")});
    deliver(system, ref_login_reply("OKRW"), ref_port);
    EXPECT_EQ(rec(0).connected, 1) << log.dump();
    EXPECT_NE(status_text().find("A,REF002  ,B,127.0.0.3,"), std::string::npos) << status_text();
    deliver(system, REF_KEEPALIVE, ref_port);
    EXPECT_EQ(system.drain(), std::vector<Bytes>{REF_KEEPALIVE});
    link_end(L().modules[0].link, link_end_reason::going_home);
    EXPECT_EQ(system.drain(), std::vector<Bytes>{REF_DISCONNECT_REQ});
    EXPECT_TRUE(free_rec(0));
}

TEST_F(RefControl, DisconnectFromAStrangerIsNotAnsweredAndChangesNothing) {
    set_link(0, "REF001", "127.0.0.2", ref_port, 'A', true);
    add_dongle("127.0.0.5", 4000, "N5AAA   ", dongle_kind::ref);
    add_dongle("127.0.0.7", 4000, "N7AAA   ", dongle_kind::xrf);
    Udp stranger("127.0.0.6", 0), link_address("127.0.0.2", 0), x_user("127.0.0.7", 4000);
    std::remove(cfg().STATUS_FILE);
    for (Udp *from : {&stranger, &link_address, &x_user}) {
        deliver(*from, REF_DISCONNECT_REQ, ref_port);
        EXPECT_TRUE(from->drain(30).empty());
    }
    EXPECT_FALSE(free_rec(0));
    EXPECT_EQ(L().dongle_users.size(), 2u);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    EXPECT_FALSE(std::ifstream(cfg().STATUS_FILE).good()) << "nothing changed, nothing written";
}

// ------------------------------------------------------------- DONGLE-p users

TEST_F(RefControl, DongleConnectsLogsInIsKeptAndDisconnects) {
    deliver(*dongle, REF_CONNECT_REQ, ref_port);
    EXPECT_EQ(dongle->drain(), std::vector<Bytes>{REF_CONNECT_REQ});
    EXPECT_TRUE(L().dongle_users.empty()) << "a connect registers nobody";

    deliver(*dongle, login_bytes("N0ABC\0\0\0"), ref_port);
    EXPECT_EQ(dongle->drain(), std::vector<Bytes>{ref_login_reply("OKRW")});
    ASSERT_EQ(L().dongle_users.count(host("127.0.0.4")), 1u);
    dongle_user &in = *L().dongle_users[host("127.0.0.4")];
    EXPECT_STREQ(in.call, "N0ABC   ");
    EXPECT_EQ(in.kind, dongle_kind::ref);
    EXPECT_EQ(in.mod, ' ');
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Inbound DONGLE-p CALL=N0ABC   , ip=127.0.0.4, DV=DV019999\n",
                                                     "new CALL=N0ABC   , DONGLE-p, ip=127.0.0.4, users=1\n"}));
    EXPECT_EQ(status_text().rfind("p,N0ABC   ,p,127.0.0.4,", 0), 0u) << status_text();

    // Anything from its address refreshes it, from whatever port; repeated connects and
    // logins are not answered.
    Udp moved("127.0.0.4", 0);
    for (const Bytes &b : {REF_CONNECT_REQ, login_bytes("N0ABC\0\0\0"), Bytes{1, 2}, REF_KEEPALIVE}) {
        in.countdown = 3;
        log.clear();
        deliver(moved, b, ref_port);
        EXPECT_EQ(in.countdown, 30);
        EXPECT_EQ(in.addr.port, moved.port());
        EXPECT_TRUE(moved.drain(30).empty());
        EXPECT_TRUE(log.lines().empty()) << log.dump();
    }
    tick_once();
    EXPECT_EQ(moved.recv(), REF_KEEPALIVE);

    deliver(moved, REF_DISCONNECT_REQ, ref_port);
    EXPECT_EQ(moved.drain(), std::vector<Bytes>{REF_DISCONNECT_REQ});
    EXPECT_TRUE(L().dongle_users.empty());
    EXPECT_TRUE(log.has("Call N0ABC    disconnected\n")) << log.dump();
    EXPECT_EQ(status_text(), "");
}

// The refusals every dongle user meets are in dongle_admission_test, over both protocols.
TEST_F(RefControl, DongleLoginChecks) {
    struct Case {
        const char *name;
        int max_dongles;
        int ref_users, xrf_users;  // already connected elsewhere
        bool only_admin, is_admin;
        Bytes call;
        std::vector<std::string> log_lines;
        const char *reply;  // nullptr: none
        bool accepted;
    };
    const Bytes N0ABC = bytes_of("N0ABC   ");
    const std::string seen = "Inbound DONGLE-p CALL=N0ABC   , ip=127.0.0.4, DV=DV019999\n";
    const Case cases[] = {
        {"empty callsign", 5, 0, 0, false, false, Bytes(8, 0),
         {"Inbound DONGLE-p CALL=, ip=127.0.0.4, DV=DV019999\n", "Invalid dongle callsign: CALL=,ip=127.0.0.4\n"},
         "FAIL", false},
        {"administrator", 5, 0, 0, true, true, N0ABC, {seen, "new CALL=N0ABC   , DONGLE-p, ip=127.0.0.4, users=1\n"},
         "OKRW", true},
        {"zero padding", 5, 0, 0, false, false, Bytes{'N', '0', 'A', 'B', 'C', 0, 0, 0},
         {seen, "new CALL=N0ABC   , DONGLE-p, ip=127.0.0.4, users=1\n"}, "OKRW", true},
        {"last free place", 2, 1, 0, false, false, N0ABC, {seen, "new CALL=N0ABC   , DONGLE-p, ip=127.0.0.4, users=2\n"},
         "OKRW", true},
        {"negative limit means none", -1, 2, 3, false, false, N0ABC,
         {seen, "new CALL=N0ABC   , DONGLE-p, ip=127.0.0.4, users=6\n"}, "OKRW", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Engine &e = E();
        L().dongle_users.clear();
        configure([&](config &cf) { cf.admin.clear(); });
        e.log_limits.clear();  // each case is this sender's first refusal, not a repeat
        configure([&](config &cf) { cf.MAX_DONGLES = c.max_dongles; });
        configure([&](config &cf) { cf.ONLY_ADMIN_LOGIN = c.only_admin; });
        if (c.is_admin) configure([&](config &cf) { cf.admin.insert("N0ABC   "); });
        int n = 0;
        for (int i = 0; i < c.ref_users; ++i) add_dongle(("127.0.1." + std::to_string(n++)).c_str(), 1000, "N7AAA   ", dongle_kind::ref);
        for (int i = 0; i < c.xrf_users; ++i) add_dongle(("127.0.1." + std::to_string(n++)).c_str(), 1000, "N8AAA   ", dongle_kind::xrf);
        const size_t before = L().dongle_users.size();
        log.clear();
        deliver(*dongle, ref_login(c.call), ref_port);
        EXPECT_EQ(log.lines(), c.log_lines);
        EXPECT_EQ(L().dongle_users.count(host("127.0.0.4")), c.accepted ? 1u : 0u);
        EXPECT_EQ(L().dongle_users.size(), before + (c.accepted ? 1 : 0));
        EXPECT_EQ(dongle->drain(30), c.reply ? std::vector<Bytes>{ref_login_reply(c.reply)} : std::vector<Bytes>{});
    }
}

TEST_F(RefControl, ConnectIsEchoedOnlyBelowTheLimitAndNeverToALink) {
    struct Case {
        const char *name;
        int max_dongles, users;
        bool echoed;
    } cases[] = {{"room left", 2, 1, true}, {"at the limit", 2, 2, false}, {"dongles disallowed", 0, 0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        L().dongle_users.clear();
        E().log_limits.clear();  // each case is this sender's first refusal, not a repeat
        configure([&](config &cf) { cf.MAX_DONGLES = c.max_dongles; });
        for (int i = 0; i < c.users; ++i) add_dongle(("127.0.1." + std::to_string(i)).c_str(), 1000, "N7AAA   ", dongle_kind::xrf);
        log.clear();
        deliver(*dongle, REF_CONNECT_REQ, ref_port);
        EXPECT_EQ(dongle->drain(30), c.echoed ? std::vector<Bytes>{REF_CONNECT_REQ} : std::vector<Bytes>{});
        EXPECT_EQ(log.lines().size(), c.echoed ? 0u : 1u);
    }

    // From a REF link's address, a login is no dongle's.
    configure([&](config &c) { c.MAX_DONGLES = 5; });
    L().dongle_users.clear();
    set_link(0, "REF001", "127.0.0.4", ref_port, 'A', true);
    log.clear();
    deliver(*dongle, login_bytes("N0ABC   "), ref_port);
    EXPECT_TRUE(L().dongle_users.empty());
    EXPECT_TRUE(dongle->drain(30).empty());
    EXPECT_TRUE(log.lines().empty()) << log.dump();

    // A DONGLE-x user at the address cannot log in over REF as well.
    free_link(rec(0));
    add_dongle("127.0.0.4", 1000, "N0ABC   ", dongle_kind::xrf);
    deliver(*dongle, login_bytes("N0ABC   "), ref_port);
    EXPECT_TRUE(log.has("failed to add CALL=N0ABC   ,ip=127.0.0.4\n")) << log.dump();
    EXPECT_EQ(dongle->drain(), std::vector<Bytes>{ref_login_reply("FAIL")});
    EXPECT_EQ(L().dongle_users.at(host("127.0.0.4"))->kind, dongle_kind::xrf);
}

// -------------------------------------------------------------- announcements

TEST_F(RefControl, AnnouncementsAtLoginAndRefusal) {
    // With no announcement files the playback names the file and text it was asked for.
    configure([&](config &c) { c.ANNOUNCE = true; });
    request_b();
    deliver(*remote, ref_login_reply("OKRW"), ref_port);
    request_link('A', "REF001  ", 'B');  // joins the logged-in system: linked at once
    deliver(*remote, ref_login_reply("BUSY"), ref_port);

    EXPECT_EQ(announced_files(4), announcement_lines({
                                      {"linked.dat", 'B', "LINKED REF001 C     "},
                                      {"linked.dat", 'A', "LINKED REF001 B     "},
                                      {"failed_linked.dat", 'A', "FAILED TO LINK      "},
                                      {"failed_linked.dat", 'B', "FAILED TO LINK      "},
                                  }))
        << log.dump();
}

// ------------------------------------------------------------------ bad input

TEST_F(RefControl, RandomBytesOfEveryLengthChangeNothing) {
    set_link(0, "REF001", "127.0.0.2", ref_port, 'A', true);
    add_dongle("127.0.0.4", dongle->port(), "N0ABC   ", dongle_kind::ref);
    Udp stranger("127.0.0.6", 0);
    Udp gateway("127.0.0.1", g2_port);
    print_status_file();
    const std::string status = status_text();
    log.clear();

    std::mt19937 rng(20001);
    Udp *senders[] = {remote.get(), dongle.get(), &stranger};
    std::vector<Bytes> to_link;
    for (int len = 0; len <= 1500; ++len) {
        Bytes d(static_cast<size_t>(len));
        for (auto &x : d) x = static_cast<uint8_t>(rng());
        // The values that would make a datagram mean something at its length.
        if (len >= 2 && rng() % 2) d[1] = rng() % 2 ? 0xC0 : 0x80;
        if (len >= 6 && rng() % 2) std::memcpy(d.data() + 2, "DSVT", 4);
        Udp *from = senders[len % 3];
        from->send(d, "127.0.0.1", ref_port);
        if (from == remote.get() && len == 3) to_link.push_back(REF_KEEPALIVE);
        if (len % 40 == 0) pump(45);
    }
    pump(45);

    link_record &r = rec(0);
    EXPECT_EQ(std::string(r.remote_call), "REF001  ");
    EXPECT_EQ(r.remote_module, 'A');
    EXPECT_EQ(r.connected, 1);
    EXPECT_EQ(r.remote_addr.port, ref_port);
    ASSERT_EQ(L().dongle_users.size(), 1u);
    EXPECT_STREQ(L().dongle_users.at(host("127.0.0.4"))->call, "N0ABC   ");
    EXPECT_EQ(status_text(), status);
    // Only a link's three bytes are answered; nothing reaches the local gateway.
    EXPECT_EQ(remote->drain(), to_link);
    EXPECT_TRUE(dongle->drain(20).empty());
    EXPECT_TRUE(stranger.drain(20).empty());
    EXPECT_TRUE(gateway.drain(20).empty());
    EXPECT_TRUE(log.lines().empty()) << log.dump();

    // Still serving.
    Udp late("127.0.0.5", 0);
    deliver(late, login_bytes("N5LATE  "), ref_port);
    EXPECT_EQ(late.drain(), std::vector<Bytes>{ref_login_reply("OKRW")}) << log.dump();
}

}  // namespace
