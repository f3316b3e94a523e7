// SPDX-License-Identifier: GPL-2.0-or-later
// REF stream relay: acceptance, the header rewrite, relays to the local gateway
// and the dongle users, the cross-link relay, and the end form towards REF peers.
#include <arpa/inet.h>

#include <cstring>
#include <memory>

#include "core/frames.h"
#include "fixture.h"
#include "frame_helpers.h"
#include "local_side.h"
#include "relay_fixture.h"

namespace {

// A DSVT header whose crc is deliberately wrong: only rewritten headers get a new one.
Bytes header(const HeaderSpec &s) { return relay_header(s, 0x00); }
Bytes voice(uint8_t sid0, uint8_t sid1, uint8_t seq) { return relay_voice(sid0, sid1, seq, 0x00); }
// The REF datagram a peer sends.
Bytes as_sent(const Bytes &dsvt, uint8_t len0, const Bytes &tail = {}) { return ref_sent(dsvt, len0, tail); }
Bytes as_sent(const Bytes &dsvt) { return ref_sent(dsvt); }

class RefRelay : public RelayFixture {
protected:
    dongle_user &dongle_entry() { return add_dongle("127.0.0.4", dongle->port(), "N0ABC   ", dongle_kind::ref); }
    void from_ref2(const Bytes &b) { deliver(*ref2, b, ref_port); }
    void from_dongle(const Bytes &b) { deliver(*dongle, b, ref_port); }
};

// ------------------------------------------------------------ from REF links

TEST_F(RefRelay, LinkHeadersNamingTheRemoteAreRewritten) {
    struct Case {
        const char *name;
        const char *rpt2, *rpt1, *ur;
        bool relayed;
        const char *rpt2_out, *rpt1_out, *ur_out;
        bool new_crc;
        const char *log_line;
    } cases[] = {
        {"rpt2 names the remote", "REF001 C", "REF001 G", "N0XYZ   ", true, "TE1ST  A", "TE1ST  G", "CQCQCQ  ", true, nullptr},
        {"rpt1 names the remote", "TE1ST  A", "REF001 C", "N0XYZ   ", true, "TE1ST  A", "TE1ST  G", "CQCQCQ  ", true, nullptr},
        {"another module: rpt1 forced, dropped", "REF001 B", "REF001 G", "N0XYZ   ", false, nullptr, nullptr, nullptr,
         false, nullptr},
        {"names the local repeater: rpt1 forced", "TE1ST  B", "XRF999 G", "N0XYZ   ", true, "TE1ST  B", "TE1ST  G",
         "N0XYZ   ", true, nullptr},
        {"names the local repeater fully: old crc kept", "TE1ST  B", "TE1ST  B", "N0XYZ   ", true, "TE1ST  B",
         "TE1ST  B", "N0XYZ   ", false, nullptr},
        {"the remote's band data is not rewritten", "TE1ST  B", "REF001 C", "/REF001 ", true, "TE1ST  B", "TE1ST  G",
         "/REF001 ", true, "yrcall=[/REF001 ], skipping band data\n"},
        {"band data naming the remote in rpt2 is dropped", "REF001 C", "REF001 G", "/REF001 ", false, nullptr, nullptr,
         nullptr, false, "yrcall=[/REF001 ], skipping band data\n"},
    };
    set_link(0, "REF001", "127.0.0.2", ref_port, 'C', false);  // still waiting for its login reply
    uint8_t sid1 = 0x30;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        E().last_heard.count = 0;
        rec(0).countdown = 5;
        log.clear();
        HeaderSpec s;
        s.sid1 = ++sid1;  // a stream of its own each
        s.rpt2 = c.rpt2;
        s.rpt1 = c.rpt1;
        s.ur = c.ur;
        const Bytes h = header(s);
        from_ref2(as_sent(h));
        EXPECT_EQ(rec(0).countdown, 30);
        const Bytes got = gateway->recv(c.relayed ? 500 : 60);
        if (c.relayed) {
            EXPECT_EQ(got, with_fields(h, c.rpt2_out, c.rpt1_out, c.ur_out, c.new_crc));
            EXPECT_TRUE(!c.new_crc || crc_ok(got));
            EXPECT_EQ(heard_as("N0ABC   "), std::string("1000000=") + c.rpt2_out);
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_TRUE((E().last_heard.count == 0));
        }
        EXPECT_EQ(log.lines(), c.log_line ? std::vector<std::string>{c.log_line} : std::vector<std::string>{});
        EXPECT_TRUE(ref2->drain(30).empty()) << "module A's remote is the sender itself";
        // Voice follows only a header that was taken.
        const Bytes v = voice(0x12, sid1, 0x03);
        from_ref2(as_sent(v));
        EXPECT_EQ(gateway->recv(c.relayed ? 500 : 60), c.relayed ? v : Bytes{});
    }
}

TEST_F(RefRelay, StreamDetailsAreLoggedAsReceived) {
    configure([&](config &c) { c.QSO_DETAILS = true; });
    set_link(0, "REF001", "127.0.0.2", ref_port, 'C', true);
    HeaderSpec s;
    s.rpt2 = "REF001 C";
    s.rpt1 = "REF001 G";
    from_ref2(as_sent(header(s)));
    from_ref2(as_sent(voice(0x12, 0x34, 0x01)));
    from_ref2(as_sent(voice(0x12, 0x34, 0x42), 0x20, {0x25, 0x1A, 0xC6}));
    from_ref2(as_sent(voice(0x12, 0x34, 0x43)));  // after the end: not the stream's any more
    s.sid1 = 0x35;
    from_ref2(as_sent(header(s)));
    from_ref2(as_sent(voice(0x12, 0x35, 0x43)));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "START from remote g2: streamID=18,52, flags=00:00:00, my=N0ABC   , sfx=ABCD, ur=CQCQCQ  , "
                  "rpt1=REF001 C, rpt2=REF001 G, 58 bytes fromIP=127.0.0.2\n",
                  "END from remote g2: streamID=18,52, 32 bytes from IP=127.0.0.2\n",
                  "START from remote g2: streamID=18,53, flags=00:00:00, my=N0ABC   , sfx=ABCD, ur=CQCQCQ  , "
                  "rpt1=REF001 C, rpt2=REF001 G, 58 bytes fromIP=127.0.0.2\n",
                  "END from remote g2: streamID=18,53, 29 bytes from IP=127.0.0.2\n"}));
    EXPECT_EQ(gateway->drain().size(), 5u);
}

// Frames from others, over either protocol: stream_relay_test.

// ------------------------------------------------------------ from dongles
// What a user's stream reaches, and when it crosses to a link, over either protocol:
// stream_relay_test.

// Every path that sends REF-framed voice ends a stream in the 32-byte form.
TEST_F(RefRelay, LastFrameLeavesEveryPathInTheEndForm) {
    Udp p_user("127.0.0.6", 0);
    add_dongle("127.0.0.6", p_user.port(), "N6AAA   ", dongle_kind::ref);
    set_link(1, "REF001", "127.0.0.2", ref_port, 'C', true);
    const Bytes end = voice(0x12, 0x34, 0x45);

    // The stream's header first, then its last frame to the peers that took the header.
    const Bytes h = header({});
    auto start = [&](Udp &from, const Bytes &sent, int port) {
        from.send(sent, "127.0.0.1", port);
        pump(2);
        EXPECT_EQ(p_user.recv(), ref_framed(h));
        EXPECT_EQ(ref2->recv().size(), 58u);
        rec(1).out_stream_id[0] = 0x12;
        rec(1).out_stream_id[1] = 0x34;
    };

    // From an XRF link, to the DONGLE-p user and across to the REF link.
    set_link(0, "XRF123", "127.0.0.3", xrf_port, 'A', true);
    start(*xrf3, h, xrf_port);
    xrf3->send(end, "127.0.0.1", xrf_port);
    pump(2);
    EXPECT_EQ(p_user.recv(), ref_framed(end));
    EXPECT_EQ(ref2->recv(), ref_framed(end));

    // From a DONGLE-p user, in either received form.
    dongle_entry();
    for (const Bytes &sent : {as_sent(end), as_sent(end, 0x20, {0x25, 0x1A, 0xC6})}) {
        start(*dongle, as_sent(h), ref_port);
        from_dongle(sent);
        EXPECT_EQ(p_user.recv(), ref_framed(end));
        EXPECT_EQ(ref2->recv(), ref_framed(end));
    }
    EXPECT_EQ(ref_framed(end).size(), 32u);

    // From the local gateway, in either of its voice lengths.
    const uint8_t sid[2] = {0x56, 0x78};
    for (int len : {DSTR_VOICE_LEN, DSTR_VOICE_LONG_LEN}) {
        SCOPED_TRACE(len);
        rec(1).out_stream_id[0] = sid[0];
        rec(1).out_stream_id[1] = sid[1];
        gateway->send(dstr_voice(sid, 0x47, len), "127.0.0.1", rptr_port);
        pump(2);
        for (Udp *peer : {&p_user, ref2.get()}) {
            const Bytes got = peer->recv();
            ASSERT_EQ(got.size(), 32u);
            EXPECT_EQ(unframe_ref(got)[DSVT_SEQ], 0x47);
        }
    }
}

}  // namespace
