// SPDX-License-Identifier: GPL-2.0-or-later
// REF stream relay: acceptance, the header rewrite, relays to the local gateway
// and the dongle users, the cross-link relay, and the end form towards REF peers.
#include <arpa/inet.h>

#include <cstring>
#include <memory>

#include "links/link_record.h"
#include "core/frames.h"
#include "fixture.h"
#include "frame_helpers.h"
#include "local_side.h"

namespace {

struct HeaderSpec {
    uint8_t sid0 = 0x12, sid1 = 0x34;
    const char *rpt2 = "TE1ST  B";
    const char *rpt1 = "TE1ST  G";
    const char *ur = "CQCQCQ  ";
    const char *my = "N0ABC   ";
    uint8_t flag0 = 0x00;
};

// A DSVT header whose crc is deliberately wrong: only rewritten headers get a new one.
Bytes header(const HeaderSpec &s) {
    Bytes b = dsvt_frame(DSVT_HEADER_LEN, FRAME_TYPE_HEADER, s.sid0, s.sid1, 0x80);
    b[DSVT_FLAGS] = s.flag0;
    std::memcpy(&b[DSVT_RPT2], s.rpt2, 8);
    std::memcpy(&b[DSVT_RPT1], s.rpt1, 8);
    std::memcpy(&b[DSVT_UR], s.ur, 8);
    std::memcpy(&b[DSVT_MY], s.my, 8);
    std::memcpy(&b[DSVT_SFX], "ABCD", 4);
    b[DSVT_CRC] = 0xEE;
    b[DSVT_CRC + 1] = 0xEE;
    return b;
}

Bytes voice(uint8_t sid0, uint8_t sid1, uint8_t seq) {
    Bytes b = dsvt_frame(DSVT_VOICE_LEN, FRAME_TYPE_VOICE, sid0, sid1, seq);
    for (int i = 0; i < 12; ++i) b[DSVT_VOICE + i] = static_cast<uint8_t>(0xA0 + i + seq);
    return b;
}

// The REF datagram a peer sends: the length word as given, the frame, then any tail.
Bytes as_sent(const Bytes &dsvt, uint8_t len0, const Bytes &tail = {}) {
    Bytes b{len0, 0x80};
    b.insert(b.end(), dsvt.begin(), dsvt.end());
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}
Bytes as_sent(const Bytes &dsvt) { return as_sent(dsvt, static_cast<uint8_t>(dsvt.size() + 2)); }

class RefRelay : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        FakeClock::install(1000000);
        E().last_tick_ms = static_cast<int64_t>(FakeClock::now) * 1000;
        gateway = std::make_unique<Udp>("127.0.0.1", g2_port);
        ref2 = std::make_unique<Udp>("127.0.0.2", ref_port);
        ref3 = std::make_unique<Udp>("127.0.0.3", ref_port);
        xrf3 = std::make_unique<Udp>("127.0.0.3", xrf_port);
        dongle = std::make_unique<Udp>("127.0.0.4", 0);
        ASSERT_TRUE(gateway->ok() && ref2->ok() && ref3->ok() && xrf3->ok() && dongle->ok());
    }

    link_record &rec(int i) { return L().modules[i].link; }
    dongle_user &dongle_entry() { return add_dongle("127.0.0.4", dongle->port(), "N0ABC   ", dongle_kind::ref); }
    void from_ref2(const Bytes &b) { deliver(*ref2, b, ref_port); }
    void from_dongle(const Bytes &b) { deliver(*dongle, b, ref_port); }

    std::unique_ptr<Udp> gateway, ref2, ref3, xrf3, dongle;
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
        EXPECT_EQ(rec(0).countdown, link_silence_seconds(link_proto::ref));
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
        // Voice follows only a header that was taken; this one ends the case's stream.
        const Bytes v = voice(0x12, sid1, 0x43);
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

TEST_F(RefRelay, FramesFromOthersAreDroppedSilently) {
    configure([&](config &c) { c.QSO_DETAILS = true; });
    set_link(0, "REF001", "127.0.0.2", ref_port, 'C', true);
    set_link(1, "XRF123", "127.0.0.3", xrf_port, 'C', true);
    rec(0).countdown = 5;
    rec(1).countdown = 5;
    add_dongle("127.0.0.5", 4000, "N5AAA   ", dongle_kind::xrf);
    Udp stranger("127.0.0.6", 0), xrf_dongle("127.0.0.5", 0);
    Bytes bad_type = header({});
    bad_type[DSVT_FRAME_TYPE] = 0x30;
    Bytes bad_kind = voice(1, 2, 0);
    bad_kind[DSVT_STREAM_KIND] = 0x10;
    struct Case {
        const char *name;
        Udp *from;
        Bytes frame;
    } cases[] = {
        {"stranger header", &stranger, as_sent(header({}))},
        {"stranger voice", &stranger, as_sent(voice(1, 2, 0x40))},
        {"XRF link's address", ref3.get(), as_sent(header({}))},
        {"DONGLE-x user's address", &xrf_dongle, as_sent(voice(1, 2, 0))},
        {"linked remote, wrong frame type", ref2.get(), as_sent(bad_type)},
        {"linked remote, wrong stream kind", ref2.get(), as_sent(bad_kind)},
        {"linked remote, 30 bytes", ref2.get(), as_sent(voice(1, 2, 0), 0x1E, {0})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        deliver(*c.from, c.frame, ref_port);
        EXPECT_TRUE(gateway->drain(40).empty());
    }
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    EXPECT_EQ(rec(0).countdown, 5);
    EXPECT_EQ(rec(1).countdown, 5);
    EXPECT_TRUE((E().last_heard.count == 0));
}

// ------------------------------------------------------------ from dongles

TEST_F(RefRelay, DongleStreamReachesEveryoneElseAndTheLinkedModule) {
    dongle_user &self = dongle_entry();
    self.countdown = 4;
    Udp other_x("127.0.0.5", 0), other_p("127.0.0.6", 0);
    add_dongle("127.0.0.5", other_x.port(), "N5AAA   ", dongle_kind::xrf);
    add_dongle("127.0.0.6", other_p.port(), "N6AAA   ", dongle_kind::ref);
    set_link(1, "REF001", "127.0.0.2", ref_port, 'C', true);

    HeaderSpec s;
    s.ur = "CQCQCQXY";
    const Bytes h = header(s);
    from_dongle(as_sent(h));

    EXPECT_EQ(gateway->recv(), h);
    EXPECT_EQ(other_x.recv(), h);
    EXPECT_EQ(ntohs(other_x.last_from.sin_port), xrf_port);
    EXPECT_EQ(other_p.recv(), ref_framed(h));
    EXPECT_EQ(ntohs(other_p.last_from.sin_port), ref_port);
    const Bytes cross = ref2->recv();
    EXPECT_EQ(cross, ref_framed(with_fields(h, "REF001 C", "REF001 G", nullptr, true))) << "ur stays as received";
    EXPECT_TRUE(crc_ok(cross, REF_DSVT));
    EXPECT_EQ(self.mod, 'B');
    EXPECT_EQ(self.countdown, 30);

    // The 32-byte form may arrive for any frame; it leaves REF peers well formed.
    struct Frame {
        Bytes sent;
        Bytes dsvt;
    } frames[] = {
        {as_sent(voice(0x12, 0x34, 0x00)), voice(0x12, 0x34, 0x00)},
        {as_sent(voice(0x12, 0x34, 0x01), 0x20, {0x25, 0x1A, 0xC6}), voice(0x12, 0x34, 0x01)},
        {as_sent(voice(0x12, 0x34, 0x42)), voice(0x12, 0x34, 0x42)},
    };
    for (const Frame &f : frames) {
        SCOPED_TRACE(f.sent.size());
        from_dongle(f.sent);
        EXPECT_EQ(gateway->recv(), f.dsvt);
        EXPECT_EQ(other_x.recv(), f.dsvt);
        EXPECT_EQ(other_p.recv(), ref_framed(f.dsvt));
        EXPECT_EQ(ref2->recv(), ref_framed(f.dsvt));
    }
    EXPECT_EQ(rec(1).out_stream_id[0] | rec(1).out_stream_id[1], 0);
    EXPECT_TRUE(dongle->drain(50).empty()) << "nothing goes back to the sender";
    from_dongle(as_sent(voice(0x12, 0x34, 0x05)));
    EXPECT_TRUE(ref2->drain(50).empty()) << "the stream has ended for the link";
}

TEST_F(RefRelay, CrossLinkConditions) {
    enum Target { REF_UP, XRF_UP, WAITING, OTHER_PORT, SENDER_ITSELF, SAME_ADDRESS };
    struct Case {
        const char *name;
        HeaderSpec h;
        Target target;
        bool relayed;
    };
    auto hdr = [](uint8_t flag0, const char *ur, const char *my, const char *rpt1) {
        HeaderSpec s;
        s.flag0 = flag0;
        s.ur = ur;
        s.my = my;
        s.rpt1 = rpt1;
        return s;
    };
    const HeaderSpec ok = hdr(0x28, "CQCQCQ  ", "N0ABC   ", "TE1ST  G");
    const Case cases[] = {
        {"to a REF system", ok, REF_UP, true},
        {"to an XRF system", ok, XRF_UP, true},
        {"flags 40", hdr(0x40, "CQCQCQ  ", "N0ABC   ", "TE1ST  G"), REF_UP, false},
        {"my is the site", hdr(0x00, "CQCQCQ  ", "TE1ST  X", "TE1ST  G"), REF_UP, false},
        {"ur a callsign", hdr(0x00, "N0XYZ   ", "N0ABC   ", "TE1ST  G"), REF_UP, false},
        {"rpt1 without G", hdr(0x00, "CQCQCQ  ", "N0ABC   ", "TE1ST  B"), REF_UP, false},
        {"link not confirmed", ok, WAITING, false},
        {"REF system listed on another port", ok, OTHER_PORT, true},
        {"module's remote is the sender", ok, SENDER_ITSELF, false},
        {"module's remote at the sender's address, another port", ok, SAME_ADDRESS, true},
    };
    dongle_entry();
    Udp sender_as_remote("127.0.0.4", ref_port);
    ASSERT_TRUE(sender_as_remote.ok());
    int other_port = ref_port + 1;
    while (other_port == xrf_port) ++other_port;
    Udp other("127.0.0.2", other_port);
    uint8_t sid1 = 0x40;
    Udp *last_from = nullptr;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The case before ends its stream: a sender's next header would end it otherwise.
        if (last_from) {
            deliver(*last_from, as_sent(voice(0x12, sid1, 0x41)), ref_port);
            for (Udp *u : {gateway.get(), ref2.get(), xrf3.get(), &sender_as_remote, &other}) u->drain(10);
        }
        switch (c.target) {
        case REF_UP: set_link(1, "REF001", "127.0.0.2", ref_port, 'C', true); break;
        case XRF_UP: set_link(1, "XRF123", "127.0.0.3", xrf_port, 'C', true); break;
        case WAITING: set_link(1, "REF001", "127.0.0.2", ref_port, 'C', false); break;
        case OTHER_PORT: set_link(1, "REF001", "127.0.0.2", other_port, 'C', true); break;
        case SENDER_ITSELF:
        case SAME_ADDRESS: set_link(1, "REF001", "127.0.0.4", ref_port, 'C', true); break;
        }
        HeaderSpec spec = c.h;
        spec.sid1 = ++sid1;  // a stream of its own each
        const Bytes h = header(spec);
        last_from = c.target == SENDER_ITSELF ? &sender_as_remote : dongle.get();
        deliver(*last_from, as_sent(h), ref_port);
        ASSERT_EQ(gateway->recv().size(), 56u) << "the local gateway always gets the header";
        if (c.relayed && c.target == SAME_ADDRESS) {
            EXPECT_EQ(sender_as_remote.recv(), ref_framed(with_fields(h, "REF001 C", "REF001 G", nullptr, true)));
        } else if (c.relayed && c.target == XRF_UP) {
            EXPECT_EQ(xrf3->recv(), with_fields(h, "XRF123 C", "XRF123 G", nullptr, true));
        } else if (c.relayed && c.target == OTHER_PORT) {
            EXPECT_EQ(other.recv(), ref_framed(with_fields(h, "REF001 C", "REF001 G", nullptr, true)));
        } else if (c.relayed) {
            EXPECT_EQ(ref2->recv(), ref_framed(with_fields(h, "REF001 C", "REF001 G", nullptr, true)));
        }
        EXPECT_EQ(rec(1).out_stream_id[0], c.relayed ? 0x12 : 0);
        EXPECT_TRUE(ref2->drain(30).empty());
        EXPECT_TRUE(xrf3->drain(10).empty());
        EXPECT_TRUE(other.drain(10).empty());
        EXPECT_TRUE(sender_as_remote.drain(10).empty());
    }
}

TEST_F(RefRelay, VoiceGoesOnlyToTheFirstMatchingTarget) {
    dongle_entry();
    from_dongle(as_sent(header({})));
    set_link(0, "XRF123", "127.0.0.3", xrf_port, 'C', true);
    set_link(2, "REF001", "127.0.0.2", ref_port, 'C', true);
    for (int i : {0, 2}) {
        rec(i).out_stream_id[0] = 0x12;
        rec(i).out_stream_id[1] = 0x34;
    }
    for (uint8_t seq : {0x01, 0x42}) {
        from_dongle(as_sent(voice(0x12, 0x34, seq)));
        EXPECT_EQ(xrf3->recv().size(), 27u);
        EXPECT_TRUE(ref2->drain(50).empty());
    }
    // The stream is over: no link is fed by it any more, and a late frame goes nowhere.
    EXPECT_EQ(rec(0).out_stream_id[0], 0);
    EXPECT_EQ(rec(2).out_stream_id[0], 0);
    gateway->drain(50);
    from_dongle(as_sent(voice(0x12, 0x34, 0x03)));
    EXPECT_TRUE(gateway->drain(50).empty());
    EXPECT_TRUE(xrf3->drain(20).empty());
    EXPECT_TRUE(ref2->drain(20).empty());
}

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

TEST_F(RefRelay, HundredDonglesGetOneCopyEach) {
    dongle_entry();
    std::vector<std::unique_ptr<Udp>> users;
    for (int i = 0; i < 100; ++i) {
        const std::string ip = "127.0.2." + std::to_string(i + 1);
        users.push_back(std::make_unique<Udp>(ip.c_str(), 0));
        ASSERT_TRUE(users.back()->ok());
        add_dongle(ip.c_str(), users.back()->port(), "N0USR   ", i % 2 ? dongle_kind::xrf : dongle_kind::ref);
    }
    const Bytes h = header({});
    const Bytes v = voice(0x12, 0x34, 0x40);
    from_dongle(as_sent(h));
    from_dongle(as_sent(v));
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        const auto got = users[i]->drain(i == 0 ? 200 : 5);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], i % 2 ? h : ref_framed(h));
        EXPECT_EQ(got[1], i % 2 ? v : ref_framed(v));
    }
    EXPECT_EQ(gateway->drain().size(), 2u);
}

}  // namespace
