// SPDX-License-Identifier: GPL-2.0-or-later
// Fan-out sends leave together: wider than one batch, over both sockets, and past a
// destination the kernel refuses, every peer still gets its datagrams whole and in order.
// A refused send says why in the log, once a minute per peer.
#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/gwys.h"
#include "core/log_limit.h"
#include "links/link_request.h"
#include "local_side.h"

namespace {

class FanoutSend : public LocalSide {
protected:
    struct User {
        std::unique_ptr<Udp> sock;
        dongle_kind kind;
    };

    // n users on 127.0.1.1 and up, XRF and REF in turn as the map orders them.
    void add_users(int n) {
        for (int i = 0; i < n; ++i) {
            const std::string ip = "127.0.1." + std::to_string(1 + i);
            User u{std::make_unique<Udp>(ip.c_str(), 0), i % 3 == 2 ? dongle_kind::ref : dongle_kind::xrf};
            ASSERT_TRUE(u.sock->ok());
            char call[9];
            std::snprintf(call, sizeof call, "K1A%c    ", 'A' + i % 26);
            add_dongle(ip.c_str(), u.sock->port(), call, u.kind);
            users.push_back(std::move(u));
        }
    }

    // What a user got, as DSVT frames (REF users' frames unframed).
    std::vector<Bytes> got(User &u) {
        std::vector<Bytes> out;
        for (Bytes &b : u.sock->drain(150)) out.push_back(u.kind == dongle_kind::ref ? unframe_ref(b) : b);
        return out;
    }

    std::vector<User> users;
};

TEST_F(FanoutSend, EveryPeerOfAWideFanOutGetsItsCopiesWholeAndInOrder) {
    // 60 users and a link: the header's five copies each make 300 datagrams, more
    // than one batch holds on either socket.
    add_users(60);
    Udp link("127.0.0.2", xrf_port);
    ASSERT_TRUE(link.ok());
    set_link(1, "XRF001  ", "127.0.0.2", xrf_port, 'A', true);

    const DstrHeader h;
    from_gateway(dstr_header(h));
    for (uint8_t seq = 0; seq < 3; ++seq) from_gateway(dstr_voice(h.sid, seq));

    for (User &u : users) {
        const std::vector<Bytes> frames = got(u);
        ASSERT_EQ(frames.size(), 8u) << "user of kind " << kind_letter(u.kind);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(frames[i].size(), static_cast<size_t>(DSVT_HEADER_LEN));
            EXPECT_EQ(frames[i], frames[0]);
        }
        EXPECT_EQ(field(frames[0], DSVT_RPT2), "TE1ST  B");
        EXPECT_TRUE(crc_ok(frames[0]));
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(frames[5 + i].size(), static_cast<size_t>(DSVT_VOICE_LEN));
            EXPECT_EQ(frames[5 + i][DSVT_SEQ], i);
        }
    }
    const std::vector<Bytes> to_link = link.drain(150);
    ASSERT_EQ(to_link.size(), 8u);
    EXPECT_EQ(field(to_link[0], DSVT_RPT2), "XRF001 A");
    EXPECT_EQ(to_link[4], to_link[0]);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(to_link[5 + i][DSVT_SEQ], i);
}

TEST_F(FanoutSend, ADestinationTheKernelRefusesDoesNotStopTheOthers) {
    add_users(5);
    // Port 0 is refused by the kernel; the first and a middle user of the map have it.
    for (const char *ip : {"127.0.1.1", "127.0.1.3"}) L().dongle_users[host(ip)]->addr.port = 0;

    const DstrHeader h;
    from_gateway(dstr_header(h));
    from_gateway(dstr_voice(h.sid, 0));

    for (int i : {1, 3, 4}) {
        const std::vector<Bytes> frames = got(users[i]);
        ASSERT_EQ(frames.size(), 6u) << "user " << i;
        EXPECT_EQ(frames[5].size(), static_cast<size_t>(DSVT_VOICE_LEN));
    }
}

// A link that times out because the kernel will not send to its peer (a site on 127.0.0.1
// linking to a host elsewhere, a port of 0) says so, without a line per datagram.
TEST_F(FanoutSend, ARefusedSendIsLoggedWithItsReasonOnceAMinutePerPeer) {
    struct Case {
        const char *what;
        std::function<void()> send;  // sends several datagrams to one refused peer
        std::string line;                        // what the log says, up to the reason
        const char *reason;                      // nullptr: the kernel's, whichever it is
    };
    const Case cases[] = {
        {"a stream's frames to a dongle user on port 0",
         [this] {
             add_users(2);
             L().dongle_users[host("127.0.1.2")]->addr.port = 0;
             const DstrHeader h;
             from_gateway(dstr_header(h));
             for (uint8_t seq = 0; seq < 4; ++seq) from_gateway(dstr_voice(h.sid, seq));
         },
         "Send to 127.0.1.2:0 refused: ", "Invalid argument"},
        {"a link request from a loopback address to a host elsewhere",
         [this] {
             E().gwy_list["XRF321  "] = gateway_at("198.51.100.7", xrf_port);
             ASSERT_EQ(request_link('B', "XRF321  ", 'A'), link_outcome::requested);
         },
         // Without a route, or from a loopback address: either way the kernel says why.
         "Send to 198.51.100.7:" + std::to_string(xrf_port) + " refused: ", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        c.send();
        EXPECT_EQ(log.count("refused"), 1) << log.dump();
        ASSERT_EQ(log.count(c.line), 1) << log.dump();
        // The reason follows, in words.
        for (const std::string &l : log.lines()) {
            if (l.find(c.line) != 0) continue;
            const std::string reason = l.substr(c.line.size(), l.size() - c.line.size() - 1);
            if (c.reason) {
                EXPECT_EQ(reason, c.reason);
            } else {
                EXPECT_FALSE(reason.empty()) << l;
            }
        }
        c.send();
        EXPECT_EQ(log.count(c.line), 1) << "a second burst within the minute";
        FakeClock::advance(LOG_LIMIT_SECONDS);
        log_limit_sweep();
        EXPECT_EQ(log.count("refused"), 2) << "the held lines counted in one\n" << log.dump();
        EXPECT_EQ(log.count(" (repeated "), 1) << log.dump();
        L().dongle_users.clear();
        users.clear();
        free_link(L().modules[1].link);
    }
}

TEST_F(FanoutSend, UsersGetTheHeaderAsRelayedBeforeTheCrossLinkRewritesIt) {
    // A stream from the link on A naming module B: the users' copies name this site,
    // the copy for B's link names that link's remote.
    add_users(4);
    Udp from_a("127.0.0.2", xrf_port), link_b("127.0.0.3", xrf_port);
    ASSERT_TRUE(from_a.ok() && link_b.ok());
    set_link(0, "XRF001  ", "127.0.0.2", xrf_port, 'A', true);
    set_link(1, "XRF002  ", "127.0.0.3", xrf_port, 'C', true);

    Bytes hdr = dsvt_frame(DSVT_HEADER_LEN, FRAME_TYPE_HEADER, 0x21, 0x43, 0x80);
    std::memcpy(&hdr[DSVT_RPT2], "TE1ST  B", 8);
    std::memcpy(&hdr[DSVT_RPT1], "TE1ST  G", 8);
    std::memcpy(&hdr[DSVT_UR], "CQCQCQ  ", 8);
    std::memcpy(&hdr[DSVT_MY], "N0ABC   ", 8);
    header_crc(hdr.data());
    deliver(from_a, hdr, xrf_port);

    for (User &u : users) {
        const std::vector<Bytes> frames = got(u);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0], hdr);
    }
    const Bytes crossed = link_b.recv();
    ASSERT_EQ(crossed.size(), static_cast<size_t>(DSVT_HEADER_LEN));
    EXPECT_EQ(field(crossed, DSVT_RPT2), "XRF002 C");
    EXPECT_TRUE(crc_ok(crossed));
}

}  // namespace
