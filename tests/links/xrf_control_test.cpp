// SPDX-License-Identifier: GPL-2.0-or-later
// XRF link control: link replies, keepalives, inbound repeaters, unlinks,
// DONGLE-x registration and hostile input on the XRF port.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

#include "core/log_limit.h"
#include "core/net.h"
#include "control_fixture.h"
#include "fixture.h"
#include "frame_helpers.h"
#include "links/link_request.h"

namespace {

// Feeds datagrams from loopback sockets to the engine's XRF port and checks what comes of each:
// the link record, the table of dongle users, the log, the status file and the answers on the
// wire. Records 0, 1 and 2 belong to modules A, B and C. The log and the sockets keep what earlier
// steps left in them, so a test clears or drains them before a step whose exact lines or answers
// it compares. Countdowns are often set to a small odd value first, because a refresh puts them to
// 30 and would otherwise not show.
int port_in(const peer_addr &a) { return a.port; }

std::string ip_in(const peer_addr &a) { return peer_host(a); }

// Two systems on the gateway list, each on its own loopback address but on the same XRF port, so
// the address is what tells them apart.
class XrfControl : public ControlFixture {
protected:
    void SetUp() override {
        ControlFixture::SetUp();
        remote2 = listed_system("XRF123  ", "127.0.0.2", xrf_port);
        remote3 = listed_system("XRF456  ", "127.0.0.3", xrf_port);
        // A fatal failure in SetUp keeps the test body from running, so a socket that could not be
        // opened is not mistaken for an engine that stays silent.
        ASSERT_TRUE(remote2->ok());
        ASSERT_TRUE(remote3->ok());
    }

    std::unique_ptr<Udp> remote2, remote3;
};

// ---------------------------------------------------------------- link replies

TEST_F(XrfControl, AckConnectsOnlyItsModuleAndOnlyOnce) {
    // The request goes out as five datagrams. Draining them here also empties the socket, so the
    // last check of this test sees only what the replies caused.
    request_link('B', "XRF123  ", 'C');
    ASSERT_EQ(remote2->drain().size(), 5u);
    rec(1).countdown = 7;
    log.clear();

    // The reply names the local module first and the remote one second. This one says A, whose
    // record 0 is free, while the request was made for B, record 1.
    deliver(*remote2, xrf_reply("XRF123  ", 'A', 'C', "ACK"), xrf_port);
    EXPECT_EQ(rec(1).connected, 0) << "an ACK naming another module changes nothing";
    EXPECT_TRUE(log.lines().empty()) << log.dump();

    deliver(*remote2, xrf_reply("XRF123  ", 'B', 'C', "ACK"), xrf_port);
    EXPECT_EQ(rec(1).connected, 1);
    EXPECT_EQ(rec(1).countdown, 7) << "an ACK does not refresh";
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Connected from: [XRF123  ] C\n"});
    EXPECT_NE(status_text().find("B,XRF123  ,C,127.0.0.2,"), std::string::npos) << status_text();

    // The link is already connected when this repeat arrives, so the count of log lines stays at
    // one and no second confirmation is written.
    deliver(*remote2, xrf_reply("XRF123  ", 'B', 'C', "ACK"), xrf_port);
    EXPECT_EQ(log.count("Connected from"), 1);
    EXPECT_TRUE(remote2->drain(50).empty()) << "replies are not answered";
}

TEST_F(XrfControl, AckFromAnotherAddressIsIgnored) {
    request_link('B', "XRF123  ", 'C');
    remote2->drain();
    // This is the very ACK that would connect module B if it came from 127.0.0.2. Only the source
    // address differs, so callsign and letters alone do not confirm a link.
    deliver(*remote3, xrf_reply("XRF123  ", 'B', 'C', "ACK"), xrf_port);
    EXPECT_EQ(rec(1).connected, 0);
}

TEST_F(XrfControl, NakClearsRequestedAndConnectedLinks) {
    // A NAK ends a link in either state: one still waiting for its answer and one that was
    // confirmed earlier.
    for (bool connected : {false, true}) {
        SCOPED_TRACE(connected);
        set_link(1, "XRF123", "127.0.0.2", xrf_port, 'C', connected);
        log.clear();
        deliver(*remote2, xrf_reply("XRF123  ", 'C', 'C', "NAK"), xrf_port);
        EXPECT_STREQ(rec(1).remote_call, "XRF123  ") << "a NAK for another module changes nothing";

        deliver(*remote2, xrf_reply("XRF123  ", 'B', 'C', "NAK"), xrf_port);
        EXPECT_TRUE(free_rec(1));
        // A freed record has a blank for its module letter, not a zero byte.
        EXPECT_EQ(rec(1).local_module, ' ');
        EXPECT_EQ(log.lines(), std::vector<std::string>{"Link module B to [XRF123  ] C is rejected\n"});
        EXPECT_EQ(status_text().find("XRF123"), std::string::npos);
    }
}

// ------------------------------------------------------------------ keepalives

TEST_F(XrfControl, KeepaliveConfirmsARequestedLinkOnlyFromItsPort) {
    request_link('A', "XRF123  ", 'B');
    remote2->drain();
    rec(0).countdown = 3;
    log.clear();

    // Another port of the address is not the link, nor may it become a dongle user there.
    for (const char *call : {"XRF123  ", "N0ABC   "}) {
        // Port 0 lets the system pick a free port, so the address is the linked one and the port
        // is not. N0ABC would be registered from an address without a link, so the second pass
        // shows that the link's address is what holds it back.
        Udp other("127.0.0.2", 0);
        deliver(other, xrf_keepalive(call), xrf_port);
        EXPECT_EQ(rec(0).connected, 0);
        EXPECT_EQ(rec(0).countdown, 3);
        EXPECT_TRUE(L().dongle_users.empty());
        EXPECT_TRUE(other.drain(30).empty());
    }
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    // A link that is only requested does not appear in the status file. It is listed once it is
    // confirmed, as the check further down shows.
    EXPECT_EQ(status_text(), "");

    // Unlike an ACK, a keepalive does two things at once: it confirms the waiting link and fills
    // its countdown up to 30.
    deliver(*remote2, xrf_keepalive("XRF123  "), xrf_port);
    EXPECT_EQ(rec(0).connected, 1);
    EXPECT_EQ(rec(0).countdown, 30);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Connected from: XRF123  \n"});
    EXPECT_NE(status_text().find("A,XRF123  ,B,127.0.0.2,"), std::string::npos);

    deliver(*remote2, xrf_keepalive("XRF123  "), xrf_port);
    EXPECT_EQ(log.count("Connected from"), 1);
    EXPECT_TRUE(L().dongle_users.empty());
}

// A keepalive carries a callsign but no module, so one datagram has to serve each record that
// points at its sender. Records 0 and 2 go from 5 to 30, while record 1, linked to another
// address, stays at 5.
TEST_F(XrfControl, KeepaliveRefreshesEveryModuleLinkedToTheSender) {
    set_link(0, "XRF123", "127.0.0.2", xrf_port, 'A', true);
    set_link(2, "XRF123", "127.0.0.2", xrf_port, 'B', true);
    set_link(1, "XRF456", "127.0.0.3", xrf_port, 'A', true);
    for (int i = 0; i < 3; ++i) rec(i).countdown = 5;
    deliver(*remote2, xrf_keepalive("XRF123  "), xrf_port);
    EXPECT_EQ(rec(0).countdown, 30);
    EXPECT_EQ(rec(2).countdown, 30);
    EXPECT_EQ(rec(1).countdown, 5);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// ---------------------------------------------------------- inbound repeaters

TEST_F(XrfControl, ListedSystemLinksItselfToAFreeModule) {
    // In a request the sender's own module comes first and the module it wants here second: 'A',
    // 'B' fills record 1 with remote module A. The ACK repeats the letters in the same order.
    deliver(*remote3, xrf_request("XRF456  ", 'A', 'B'), xrf_port);

    const link_record &r = rec(1);
    EXPECT_STREQ(r.remote_call, "XRF456  ");
    EXPECT_EQ(ip_in(r.remote_addr), "127.0.0.3");
    EXPECT_EQ(port_in(r.remote_addr), xrf_port);
    EXPECT_EQ(r.local_module, 'B');
    EXPECT_EQ(r.remote_module, 'A');
    // An inbound link is connected as soon as it is accepted. There is no waiting state, since the
    // remote side has already shown itself by asking.
    EXPECT_EQ(r.connected, 1);
    EXPECT_EQ(r.countdown, 30);
    EXPECT_EQ(remote3->recv(), xrf_reply("XRF456  ", 'A', 'B', "ACK"));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Received: XRF456  AB\n", "Module B to [XRF456  ] A linked\n"}));
    EXPECT_NE(status_text().find("B,XRF456  ,A,127.0.0.3,"), std::string::npos);
}

TEST_F(XrfControl, BusyModuleIsRefusedWithNak) {
    for (bool connected : {false, true}) {
        SCOPED_TRACE(connected);
        // A module is taken from the moment a link is requested, so the unconfirmed link refuses a
        // newcomer just as the connected one does.
        set_link(1, "XRF123", "127.0.0.2", xrf_port, 'C', connected);
        const link_record before = rec(1);
        log.clear();
        deliver(*remote3, xrf_request("XRF456  ", 'A', 'B'), xrf_port);
        EXPECT_EQ(remote3->recv(), xrf_reply("XRF456  ", 'A', 'B', "NAK"));
        // Comparing the whole record with its copy catches a change in fields that the test does
        // not name.
        EXPECT_EQ(0, std::memcmp(&before, &rec(1), sizeof before));
        EXPECT_TRUE(log.lines().empty()) << log.dump();
    }

    // The refusal goes to the listed system only, never to where a forged request points.
    E().log_limits.clear();
    // Each of these two differs from the listed system in one point: the first has the right port
    // at a wrong address, the second the right address with a wrong port. Both must match before a
    // NAK is sent.
    Udp stranger("127.0.0.4", xrf_port), other_port("127.0.0.3", 0);
    deliver(stranger, xrf_request("XRF456  ", 'A', 'B'), xrf_port);
    deliver(other_port, xrf_request("XRF456  ", 'A', 'B'), xrf_port);
    // The listed system gets nothing either, so a request in its name from elsewhere does not make
    // the engine send to it.
    EXPECT_TRUE(remote3->drain(50).empty());
    EXPECT_TRUE(stranger.drain(20).empty());
    EXPECT_TRUE(other_port.drain(20).empty());
}

TEST_F(XrfControl, RequestFromTheModulesOwnRemote) {
    // Same remote module: stage one re-links and answers once; stage two stays silent.
    set_link(1, "XRF456", "127.0.0.3", xrf_port, 'A', true);
    // The countdown of 4 and the stream id of 9 are marks: accepting the request again must turn
    // them into 30 and 0, which shows that the record was filled anew and not just left as it was.
    rec(1).countdown = 4;
    rec(1).out_stream_id[0] = 9;
    // With the file gone, an empty status text further down proves that this request did not write
    // it.
    std::remove(cfg().STATUS_FILE);
    deliver(*remote3, xrf_request("XRF456  ", 'A', 'B'), xrf_port);
    EXPECT_EQ(rec(1).countdown, 30);
    EXPECT_EQ(rec(1).out_stream_id[0], 0);
    EXPECT_EQ(rec(1).connected, 1);
    const auto replies = remote3->drain();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], xrf_reply("XRF456  ", 'A', 'B', "ACK"));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Received: XRF456  AB\n", "Module B to [XRF456  ] A linked\n"}));
    EXPECT_EQ(status_text(), "") << "the link was and is confirmed: nothing to write";

    // Another remote module: neither stage acts and nothing is answered.
    log.clear();
    // The module is busy, but with this same system, so the outcome differs from a request by a
    // third party: there is no NAK, and the existing link to remote module A stays.
    deliver(*remote3, xrf_request("XRF456  ", 'C', 'B'), xrf_port);
    EXPECT_EQ(rec(1).remote_module, 'A');
    EXPECT_TRUE(remote3->drain(50).empty());
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// Each row is one datagram that must leave all three records free and get no answer. Rows without
// a log line must be silent as well, which keeps malformed letters apart from refusals that are
// worth a line.
TEST_F(XrfControl, LinkRequestsThatChangeNothing) {
    Engine &e = E();
    // Both callsigns are listed at the sender's own address and port. The rows that use them
    // therefore pass the check against the list and fail for the one reason their name gives.
    e.gwy_list["W1AW    "] = gateway_at("127.0.0.4", xrf_port);
    e.gwy_list["XRF789  "] = gateway_at("127.0.0.4", xrf_port);
    struct Case {
        const char *name;
        Bytes datagram;
        const char *log_line;  // nullptr: silent
        bool other_port = false;
    } cases[] = {
        {"unlisted system", xrf_request("XRF999  ", 'A', 'B'), "Incoming link from XRF999  ,127.0.0.4 but not found in gwys.txt\n"},
        {"user-form callsign", xrf_request("W1AW    ", 'A', 'B'), "Invalid repeater W1AW    ,127.0.0.4 requesting to link\n"},
        {"target module D", xrf_request("XRF789  ", 'A', 'D'), nullptr},
        {"target module lower case", xrf_request("XRF789  ", 'A', 'b'), nullptr},
        {"target module zero byte", xrf_request("XRF789  ", 'A', '\0'), nullptr},
        {"unlink from a stranger", xrf_request("XRF789  ", 'A', ' '), nullptr},
        {"remote module outside A to C", xrf_request("XRF789  ", 'Z', 'B'), nullptr},
        {"listed callsign from another host", xrf_request("XRF123  ", 'A', 'B'),
         "Incoming link from XRF123  ,127.0.0.4 but not from its host in gwys.txt\n"},
        {"listed system from another port of its host", xrf_request("XRF789  ", 'A', 'B'),
         "Incoming link from XRF789  ,127.0.0.4 but not from its host in gwys.txt\n", true},
    };
    Udp peer("127.0.0.4", xrf_port), other_port("127.0.0.4", 0);
    ASSERT_TRUE(peer.ok());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        E().log_limits.clear();  // each case is this sender's first refusal, not a repeat
        log.clear();
        Udp &from = c.other_port ? other_port : peer;
        deliver(from, c.datagram, xrf_port);
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(free_rec(i));
        // Not even a NAK goes out. That answer is kept for a listed system asking for a module
        // that is in use.
        EXPECT_TRUE(peer.drain(50).empty());
        EXPECT_TRUE(other_port.drain(20).empty());
        if (c.log_line)
            EXPECT_EQ(log.lines(), std::vector<std::string>{c.log_line});
        else
            EXPECT_TRUE(log.lines().empty()) << log.dump();
    }
}

// The refusals that name the gateway list name the file GWYS names, not a fixed one.
TEST_F(XrfControl, RefusalsNameTheGatewayListGwysNames) {
    // The setting holds a whole path, while the log lines below show only its last part,
    // hosts.list.
    configure([](config &c) { std::snprintf(c.GWYS, sizeof c.GWYS, "/srv/dstar/hosts.list"); });
    E().gwy_list["XRF789  "] = gateway_at("127.0.0.5", xrf_port);
    struct Case {
        const char *name;
        Bytes datagram;
        std::string log_line;
    } cases[] = {
        {"unlisted system", xrf_request("XRF999  ", 'A', 'B'),
         "Incoming link from XRF999  ,127.0.0.4 but not found in hosts.list\n"},
        {"listed system from another host", xrf_request("XRF789  ", 'A', 'B'),
         "Incoming link from XRF789  ,127.0.0.4 but not from its host in hosts.list\n"},
        {"a listed callsign registering as a user", xrf_keepalive("XRF789  "),
         "...or it is trying to connect as a user but it is listed in hosts.list\n"},
    };
    Udp peer("127.0.0.4", xrf_port);
    ASSERT_TRUE(peer.ok());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        E().log_limits.clear();
        log.clear();
        deliver(peer, c.datagram, xrf_port);
        // Counting the one line, not comparing the whole log, is needed for the last row: a listed
        // callsign that tries to register gets three lines, and only the third names the file.
        EXPECT_EQ(log.count(c.log_line), 1) << log.dump();
        EXPECT_EQ(log.count("gwys.txt"), 0) << log.dump();
    }
}

TEST_F(XrfControl, LinkingRepeaterReplacesADongleAtItsAddress) {
    // A user of either protocol gives way, although the request comes in on the XRF port.
    for (dongle_kind kind : {dongle_kind::xrf, dongle_kind::ref}) {
        SCOPED_TRACE(kind_letter(kind));
        // The pass before left module B linked. Without freeing it, the second request would be a
        // repeat from the module's own remote and not a new link.
        for (link_record &r : all_links()) free_link(r);
        add_dongle("127.0.0.3", 5555, "N0ABC   ", kind);
        // A bystander at another address. It must be the one user left, which shows that removal
        // goes by address and does not empty the table.
        add_dongle("127.0.0.9", 5555, "N9XYZ   ", dongle_kind::xrf);
        log.clear();
        deliver(*remote3, xrf_request("XRF456  ", 'A', 'B'), xrf_port);
        EXPECT_TRUE(log.has("XRF456  ,127.0.0.3 is linking as a repeater, removing from dongle list: N0ABC   ,127.0.0.3\n"))
            << log.dump();
        EXPECT_EQ(L().dongle_users.count(host("127.0.0.3")), 0u);
        EXPECT_EQ(L().dongle_users.size(), 1u);
        EXPECT_EQ(rec(1).connected, 1);
        const std::string st = status_text();
        EXPECT_EQ(st.find("N0ABC"), std::string::npos) << st;
        EXPECT_NE(st.find("B,XRF456  ,A,127.0.0.3,"), std::string::npos) << st;
        remote3->drain(50);
    }
}

// -------------------------------------------------------------------- unlinks

TEST_F(XrfControl, OneUnlinkEndsBothModulesOfARemoteThatLinkedTwice) {
    deliver(*remote3, xrf_request("XRF456  ", 'A', 'A'), xrf_port);
    deliver(*remote3, xrf_request("XRF456  ", 'A', 'C'), xrf_port);
    ASSERT_EQ(rec(0).connected, 1);
    ASSERT_EQ(rec(2).connected, 1);
    remote3->drain();
    log.clear();

    // An unlink has a blank where the wanted module would stand, so it can be matched only by
    // sender and remote module. Both links are to remote module A, hence B ends nothing and, as
    // the log comparison below confirms, writes nothing.
    deliver(*remote3, xrf_request("XRF456  ", 'B', ' '), xrf_port);
    EXPECT_EQ(rec(0).connected, 1) << "another remote module unlinks nothing";

    deliver(*remote3, xrf_request("XRF456  ", 'A', ' '), xrf_port);
    EXPECT_TRUE(free_rec(0));
    EXPECT_TRUE(free_rec(2));
    // One datagram gives two pairs of lines, because receipt is logged again for each record it
    // ends.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Received: XRF456  A \n", "Module A to [XRF456  ] A is unlinked\n",
                                                     "Received: XRF456  A \n", "Module C to [XRF456  ] A is unlinked\n"}));
    EXPECT_EQ(status_text(), "");
    EXPECT_TRUE(remote3->drain(50).empty()) << "an unlink is not answered";
}

TEST_F(XrfControl, UnlinkFromAnUnlistedLinkedSystem) {
    Udp peer("127.0.0.4", xrf_port);
    // The record is set directly and XRF777 is not on the gateway list. The unlink still works,
    // since it is matched against the link itself; the list is consulted afterwards, which is
    // where the third log line comes from.
    set_link(0, "XRF777", "127.0.0.4", xrf_port, 'B', true);
    deliver(peer, xrf_request("XRF777  ", 'B', ' '), xrf_port);
    EXPECT_TRUE(free_rec(0));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Received: XRF777  B \n", "Module A to [XRF777  ] B is unlinked\n",
                                                     "Incoming link from XRF777  ,127.0.0.4 but not found in gwys.txt\n"}));
}

// -------------------------------------------------------------- announcements

TEST_F(XrfControl, AnnouncementsAreRequestedAtEachLinkChange) {
    // With no announcement files the playback names the file and text it was asked for.
    configure([&](config &cf) { cf.ANNOUNCE = true; });
    configure([&](config &cf) { cf.DELAY_BEFORE = 1; });
    Udp other("127.0.0.4", xrf_port);

    request_link('B', "XRF123  ", 'C');
    remote2->drain();
    deliver(*remote2, xrf_reply("XRF123  ", 'B', 'C', "ACK"), xrf_port);
    deliver(*remote2, xrf_reply("XRF123  ", 'B', 'C', "ACK"), xrf_port);  // already connected: silent
    deliver(*remote2, xrf_keepalive("XRF123  "), xrf_port);                // a refresh: silent

    // Setting the record by hand announces nothing, so the unlink that follows is the only event
    // here that asks for a playback.
    set_link(0, "XRF456", "127.0.0.3", xrf_port, 'A', true);
    deliver(*remote3, xrf_request("XRF456  ", 'A', ' '), xrf_port);

    set_link(2, "XRF777", "127.0.0.4", xrf_port, 'B', false);
    deliver(other, xrf_reply("XRF777  ", 'C', 'B', "NAK"), xrf_port);

    // This needs module A free again, which the unlink above saw to. Moved before it, the request
    // would meet a busy module.
    deliver(*remote3, xrf_request("XRF456  ", 'B', 'A'), xrf_port);
    remote3->drain(20);

    // Four announcements for four changes, in the order they happened; the repeated ACK and the
    // keepalive add none. Each text is filled with blanks to 20 characters.
    EXPECT_EQ(announced_files(4), announcement_lines({
                                      {"linked.dat", 'B', "LINKED XRF123 C     "},
                                      {"unlinked.dat", 'A', "UNLINKED            "},
                                      {"failed_linked.dat", 'C', "FAILED TO LINK      "},
                                      {"linked.dat", 'A', "LINKED XRF456 B     "},
                                  }))
        << log.dump();
}

// ----------------------------------------------------------- DONGLE-x users

TEST_F(XrfControl, DongleRegistersWithAKeepaliveAndGetsKeepalivesBack) {
    Udp dongle("127.0.0.4", 0);
    deliver(dongle, xrf_keepalive("N0ABC   "), xrf_port);

    ASSERT_EQ(L().dongle_users.count(host("127.0.0.4")), 1u);
    const dongle_user &in = *L().dongle_users[host("127.0.0.4")];
    EXPECT_STREQ(in.call, "N0ABC   ");
    EXPECT_EQ(port_in(in.addr), dongle.port());
    EXPECT_EQ(in.countdown, 30);
    EXPECT_EQ(in.kind, dongle_kind::xrf);
    // The module stays blank at registration, because a keepalive names none.
    EXPECT_EQ(in.mod, ' ');
    EXPECT_EQ(log.lines(), std::vector<std::string>{"new CALL=N0ABC   , DONGLE-x, ip=127.0.0.4, users=1\n"});
    EXPECT_NE(status_text().find("x,N0ABC   ,x,127.0.0.4,"), std::string::npos);
    EXPECT_TRUE(dongle.drain(50).empty()) << "registration is not answered";

    // Registration itself is silent, so the user first hears from the engine at the next tick,
    // with a keepalive that carries the owner's callsign.
    tick_once();
    EXPECT_EQ(dongle.recv(), xrf_keepalive(OWNER));
}

// The refusals every dongle user meets are in dongle_admission_test, over both protocols.
TEST_F(XrfControl, DongleRegistrationChecks) {
    struct Case {
        const char *name;
        int max_dongles;
        int ref_users, xrf_users;  // already connected elsewhere
        bool only_admin, is_admin;
        const char *call;
        std::vector<std::string> log_lines;
        bool accepted;
    };
    // The limit counts users of both protocols together. With a limit of 2 and one REF user
    // present, the newcomer is number 2 and still fits. With a limit of -1, two REF users and
    // three XRF users are joined by a sixth.
    const Case cases[] = {
        {"listed callsign", 5, 0, 0, false, false, "XRF123  ",
         {"Call XRF123  , 127.0.0.4 is a broken link and you should re-issue a link command\n",
          "...or let the link expire\n", "...or it is trying to connect as a user but it is listed in gwys.txt\n"},
         false},
        {"administrator", 5, 0, 0, true, true, "N0ABC   ",
         {"new CALL=N0ABC   , DONGLE-x, ip=127.0.0.4, users=1\n"}, true},
        {"last free place", 2, 1, 0, false, false, "N0ABC   ",
         {"new CALL=N0ABC   , DONGLE-x, ip=127.0.0.4, users=2\n"}, true},
        {"negative limit means none", -1, 2, 3, false, false, "N0ABC   ",
         {"new CALL=N0ABC   , DONGLE-x, ip=127.0.0.4, users=6\n"}, true},
    };
    Udp dongle("127.0.0.4", 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        L().dongle_users.clear();
        configure([&](config &cf) { cf.admin.clear(); });
        configure([&](config &cf) { cf.MAX_DONGLES = c.max_dongles; });
        configure([&](config &cf) { cf.ONLY_ADMIN_LOGIN = c.only_admin; });
        if (c.is_admin) configure([&](config &cf) { cf.admin.insert("N0ABC   "); });
        int n = 0;
        // The running number gives each user an address of its own across both loops. The table
        // holds one user per address, so a repeated address would make the count too low.
        for (int i = 0; i < c.ref_users; ++i) add_dongle(("127.0.1." + std::to_string(n++)).c_str(), 1000, "N7AAA   ", dongle_kind::ref);
        for (int i = 0; i < c.xrf_users; ++i) add_dongle(("127.0.1." + std::to_string(n++)).c_str(), 1000, "N8AAA   ", dongle_kind::xrf);
        const size_t before = L().dongle_users.size();
        // A minute apart, so no refusal is held back as a repeat of the one before.
        FakeClock::advance(LOG_LIMIT_SECONDS);
        pump(1);
        // Cleared only after the clock has moved and the loop has run, since passing time can
        // itself bring out lines that count earlier refusals.
        log.clear();
        deliver(dongle, xrf_keepalive(c.call), xrf_port);
        EXPECT_EQ(log.lines(), c.log_lines);
        EXPECT_EQ(L().dongle_users.count(host("127.0.0.4")), c.accepted ? 1u : 0u);
        EXPECT_EQ(L().dongle_users.size(), before + (c.accepted ? 1 : 0));
        EXPECT_TRUE(dongle.drain(30).empty());
    }
}

// Refusals a stranger can provoke every second are written once a minute per sender and
// kind; the rest are counted into one line.
TEST_F(XrfControl, RepeatedRefusalsAreCountedPerSender) {
    Udp stranger("127.0.0.4", 0), other("127.0.0.5", 0);
    const std::string refused = "Invalid dongle callsign: CALL=n0abc   ,ip=127.0.0.4\n";
    const std::string unlisted = "Incoming link from N0ABC   ,127.0.0.4 but not found in gwys.txt\n";
    // The stranger sends each kind once a second for 60 seconds: the first of a kind is written at
    // once and the other 59 become one counted line. The single refusal of the other sender at
    // second 10 is written in full, because it has a count of its own, and it gets no counted
    // line.
    for (int second = 0; second < LOG_LIMIT_SECONDS; ++second) {
        deliver(stranger, xrf_keepalive("n0abc   "), xrf_port);
        deliver(stranger, xrf_request("N0ABC   ", 'A', 'B'), xrf_port);
        if (second == 10) deliver(other, xrf_keepalive("n0abc   "), xrf_port);
        tick_once();
    }
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               refused, unlisted, "Invalid dongle callsign: CALL=n0abc   ,ip=127.0.0.5\n",
                               "Incoming link from N0ABC   ,127.0.0.4 but not found in gwys.txt (repeated 59 times)\n",
                               "Invalid dongle callsign: CALL=n0abc   ,ip=127.0.0.4 (repeated 59 times)\n"}))
        << log.dump();

    // The stranger goes on: one count a minute. Then it stops: its count ends and the next
    // refusal is written again at once.
    log.clear();
    // The first minute brings 60 more refusals, all held back and written as one count. The second
    // minute is quiet, which ends the limit, so the refusal after the loop appears in full again.
    for (int second = 0; second < 2 * LOG_LIMIT_SECONDS; ++second) {
        if (second < LOG_LIMIT_SECONDS) deliver(stranger, xrf_keepalive("n0abc   "), xrf_port);
        tick_once();
    }
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"Invalid dongle callsign: CALL=n0abc   ,ip=127.0.0.4 (repeated 60 times)\n"});
    log.clear();
    deliver(stranger, xrf_keepalive("n0abc   "), xrf_port);
    EXPECT_EQ(log.lines(), std::vector<std::string>{refused});
}

TEST_F(XrfControl, SecondDongleBehindOneAddressIsTakenForTheFirst) {
    Udp first("127.0.0.4", 0), second("127.0.0.4", 0);
    deliver(first, xrf_keepalive("N0ABC   "), xrf_port);
    dongle_user &in = *L().dongle_users.at(host("127.0.0.4"));
    in.countdown = 3;
    log.clear();

    // Users are found by address alone. The second caller refreshes the first one's entry and
    // moves its port, but the callsign stays N0ABC, and from then on keepalives reach only the
    // port heard last.
    deliver(second, xrf_keepalive("N1XYZ   "), xrf_port);
    EXPECT_EQ(L().dongle_users.size(), 1u);
    EXPECT_STREQ(in.call, "N0ABC   ");
    EXPECT_EQ(in.countdown, 30);
    EXPECT_EQ(port_in(in.addr), second.port());
    EXPECT_TRUE(log.lines().empty()) << log.dump();

    tick_once();
    EXPECT_EQ(second.recv(), xrf_keepalive(OWNER));
    EXPECT_TRUE(first.drain(50).empty());
}

// The address already belongs to a REF user, so an XRF keepalive neither refreshes that entry, nor
// moves its port, nor adds a second user.
TEST_F(XrfControl, KeepaliveFromARefDongleAddressIsLeftAlone) {
    dongle_user &in = add_dongle("127.0.0.4", 7777, "N0ABC   ", dongle_kind::ref);
    in.countdown = 3;
    Udp peer("127.0.0.4", 0);
    deliver(peer, xrf_keepalive("N0ABC   "), xrf_port);
    EXPECT_EQ(in.countdown, 3);
    EXPECT_EQ(port_in(in.addr), 7777);
    EXPECT_EQ(L().dongle_users.size(), 1u);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// ------------------------------------------------------------------ bad input

TEST_F(XrfControl, OtherLengthsAreIgnored) {
    set_link(0, "XRF123", "127.0.0.2", xrf_port, 'A', true);
    rec(0).countdown = 5;
    // Listens where the local gateway would, so a datagram wrongly passed on as a stream frame
    // would turn up here.
    Udp gateway("127.0.0.1", g2_port);
    Udp stranger("127.0.0.4", 0);
    const link_snapshot before = snapshot_links();

    // Contents that would mean something at a valid length: a callsign, module letters, DSVT.
    Bytes base(1200, 0);
    std::memcpy(base.data(), "N0ABC   AB", 10);
    Bytes dsvt(1200, 0x20);
    std::memcpy(dsvt.data(), "DSVT", 4);
    // The lengths sit around the ones the port does act on, 9, 11, 14, 27 and 56, with their near
    // neighbours, the empty datagram and some far longer ones. Each is sent by a linked system and
    // by a stranger, as the two could be handled differently.
    for (size_t len : {0, 1, 8, 10, 12, 13, 15, 26, 28, 55, 57, 99, 100, 101, 150, 1024, 1200}) {
        for (const Bytes *content : {&base, &dsvt}) {
            SCOPED_TRACE(len);
            const Bytes d(content->begin(), content->begin() + static_cast<long>(len));
            deliver(*remote2, d, xrf_port);
            deliver(stranger, d, xrf_port);
        }
    }
    // Right length, wrong magic.
    Bytes not_dsvt(56, 0x20);
    deliver(*remote2, not_dsvt, xrf_port);

    EXPECT_TRUE(log.lines().empty()) << log.dump();
    EXPECT_TRUE(L().dongle_users.empty());
    EXPECT_TRUE(before == snapshot_links());
    EXPECT_TRUE(gateway.drain(50).empty());
    EXPECT_TRUE(stranger.drain(20).empty());
    EXPECT_TRUE(remote2->drain(20).empty());
}

TEST_F(XrfControl, CallsignWithoutTerminatorStopsAtEightCharacters) {
    Udp a("127.0.0.4", 0), b("127.0.0.5", 0);
    // Leave readable bytes behind the next datagrams in the receive buffer.
    deliver(a, Bytes(99, 'Z'), xrf_port);

    // The ninth byte is a letter and not a zero, so the callsign has no end of its own. It must be
    // cut after eight characters and not run on into the Z bytes of the datagram before.
    deliver(a, bytes_of("N0ABCDEFG", 9), xrf_port);
    ASSERT_EQ(L().dongle_users.count(host("127.0.0.4")), 1u);
    EXPECT_STREQ(L().dongle_users[host("127.0.0.4")]->call, "N0ABCDEF");
    EXPECT_TRUE(log.has("new CALL=N0ABCDEF, DONGLE-x, ip=127.0.0.4, users=1\n")) << log.dump();

    // Eleven bytes make this a link request, with G and H where the module letters stand. The line
    // about the list is written all the same, so the list is checked before the letters.
    deliver(b, bytes_of("N0ABCDEFGHI", 11), xrf_port);
    EXPECT_TRUE(log.has("Incoming link from N0ABCDEF,127.0.0.5 but not found in gwys.txt\n")) << log.dump();

    // A zero byte ends the callsign early.
    deliver(b, bytes_of("N0A\0ZZZZZ", 9), xrf_port);
    EXPECT_TRUE(log.has("Invalid dongle callsign: CALL=N0A,ip=127.0.0.5\n")) << log.dump();
}

TEST_F(XrfControl, RandomBurstKeepsRecordsSound) {
    set_link(0, "XRF123", "127.0.0.2", xrf_port, 'A', true);
    request_link('B', "XRF456  ", 'C');
    Udp gateway("127.0.0.1", g2_port);
    Udp dongle("127.0.0.4", 0);
    Udp *senders[] = {remote2.get(), remote3.get(), &dongle};
    // The seed is fixed, and the standard defines this generator's sequence, so a failing burst
    // can be repeated.
    std::mt19937 rng(4242);
    // The five lengths the port acts on are listed twice, so 10 of 18 draws get past the length
    // check.
    const size_t lengths[] = {9, 11, 14, 27, 56, 9, 11, 14, 27, 56, 0, 1, 10, 13, 55, 57, 100, 140};
    const uint8_t letters[] = {'A', 'B', 'C', ' ', 'D', 0, 0xFF};

    for (int batch = 0; batch < 20; ++batch) {
        for (int i = 0; i < 50; ++i) {
            const size_t len = lengths[rng() % (sizeof lengths / sizeof lengths[0])];
            Bytes d(len);
            for (auto &x : d) x = static_cast<uint8_t>(rng());
            // Purely random bytes would almost never pass the later checks. Part of the datagrams
            // therefore get plausible letters, an ACK or NAK, a listed callsign or a DSVT start,
            // so the burst also reaches the code that changes records.
            if (len >= 10 && rng() % 2) {
                d[8] = letters[rng() % sizeof letters];
                d[9] = letters[rng() % sizeof letters];
            }
            if (len >= 14 && rng() % 2) std::memcpy(d.data() + 10, rng() % 2 ? "ACK" : "NAK", 3);
            if (len >= 9 && rng() % 3 == 0) std::memcpy(d.data(), rng() % 2 ? "XRF123  " : "XRF456  ", 8);
            if ((len == 27 || len == 56) && rng() % 2) {
                std::memcpy(d.data(), "DSVT", 4);
                d[4] = rng() % 2 ? 0x10 : 0x20;
                d[8] = 0x20;
            }
            // A whole batch is sent before the loop runs, so datagrams from the three senders wait
            // together, unlike in the tests that deliver one at a time.
            senders[rng() % 3]->send(d, "127.0.0.1", xrf_port);
        }
        pump(55);
        gateway.drain(1);
        for (Udp *s : senders) s->drain(1);
    }

    // Whatever the burst did, a record must be either free or complete, never half filled: a used
    // one has a remote module from A to C, the local letter of its own index and the XRF port.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const link_record &r = rec(i);
        if (r.remote_call[0] == '\0') {
            EXPECT_EQ(r.remote_module, ' ');
            EXPECT_EQ(r.connected, 0);
        } else {
            EXPECT_LE(std::strlen(r.remote_call), 8u);
            EXPECT_GE(r.remote_module, 'A');
            EXPECT_LE(r.remote_module, 'C');
            EXPECT_EQ(r.local_module, 'A' + i);
            EXPECT_EQ(port_in(r.remote_addr), xrf_port);
            const std::string ip = ip_in(r.remote_addr);
            EXPECT_TRUE(ip == "127.0.0.2" || ip == "127.0.0.3" || ip == "127.0.0.4") << ip;
        }
    }
    for (const auto &kv : L().dongle_users) {
        // The key must agree with the address inside the entry, since users are looked up by the
        // one and sent to at the other.
        EXPECT_EQ(std::string(kv.first.text), ip_in(kv.second->addr));
        EXPECT_EQ(kv.second->kind, dongle_kind::xrf);
        EXPECT_LE(std::strlen(kv.second->call), 8u);
    }

    // Still serving: a fresh dongle registers.
    Udp late("127.0.0.5", 0);
    // This sender took no part in the burst, so its registration depends only on the engine still
    // working.
    deliver(late, xrf_keepalive("N5LATE  "), xrf_port);
    EXPECT_EQ(L().dongle_users.count(host("127.0.0.5")), 1u) << log.dump();
}

}  // namespace
