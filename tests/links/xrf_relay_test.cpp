// SPDX-License-Identifier: GPL-2.0-or-later
// XRF stream relay: acceptance, the header rewrite, relay to the local gateway
// and the dongle users, and the cross-link relay to another module's link.
#include <arpa/inet.h>

#include <cstring>
#include <memory>

#include "links/link_record.h"
#include "core/frames.h"
#include "fixture.h"
#include "frame_helpers.h"

namespace {

struct HeaderSpec {
    uint8_t sid0 = 0x12, sid1 = 0x34;
    const char *rpt2 = "TE1ST  B";
    const char *rpt1 = "TE1ST  G";
    const char *ur = "CQCQCQ  ";
    const char *my = "N0ABC   ";
    uint8_t flag0 = 0x00;
};

// A header whose crc is deliberately wrong: only rewritten headers get a new one.
Bytes header(const HeaderSpec &s) {
    Bytes b = dsvt_frame(DSVT_HEADER_LEN, FRAME_TYPE_HEADER, s.sid0, s.sid1, 0x80);
    b[DSVT_AUX + 1] = 0x01;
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
    b[DSVT_AUX + 1] = 0x01;
    for (int i = 0; i < 12; ++i) b[DSVT_VOICE + i] = static_cast<uint8_t>(0xA0 + i + seq);
    return b;
}

class XrfRelay : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        FakeClock::install(1000000);
        E().last_tick_ms = static_cast<int64_t>(FakeClock::now) * 1000;
        gateway = std::make_unique<Udp>("127.0.0.1", g2_port);
        remote2 = std::make_unique<Udp>("127.0.0.2", xrf_port);
        remote3 = std::make_unique<Udp>("127.0.0.3", xrf_port);
        ref3 = std::make_unique<Udp>("127.0.0.3", ref_port);
        dongle = std::make_unique<Udp>("127.0.0.4", 0);
        ASSERT_TRUE(gateway->ok() && remote2->ok() && remote3->ok() && ref3->ok() && dongle->ok());
    }

    link_record &rec(int i) { return L().modules[i].link; }
    dongle_user &dongle_entry() { return add_dongle("127.0.0.4", dongle->port(), "N0ABC   ", dongle_kind::xrf); }

    std::unique_ptr<Udp> gateway, remote2, remote3, ref3, dongle;
};

// ------------------------------------------------------------ from XRF links

TEST_F(XrfRelay, LinkHeaderIsRewrittenForTheLocalRepeater) {
    configure([&](config &c) { c.QSO_DETAILS = true; });
    set_link(0, "XRF123", "127.0.0.2", xrf_port, 'C', true);
    rec(0).countdown = 5;
    HeaderSpec s;
    s.rpt2 = "XRF123 C";
    s.rpt1 = "XRF123 G";
    s.ur = "N0XYZ   ";
    const Bytes h = header(s);

    deliver(*remote2, h, xrf_port);

    const Bytes got = gateway->recv();
    EXPECT_EQ(got, with_fields(h, "TE1ST  A", "TE1ST  G", "CQCQCQ  ", true));
    EXPECT_TRUE(crc_ok(got));
    EXPECT_EQ(rec(0).countdown, link_silence_seconds(link_proto::xrf));
    EXPECT_EQ(heard_as("N0ABC   "), "1000000=TE1ST  A");
    // Values as received, bytes 18-25 after "rpt1=".
    EXPECT_TRUE(log.has("START from remote g2: streamID=18,52, flags=00:00:00, my=N0ABC   , sfx=ABCD, ur=N0XYZ   , "
                        "rpt1=XRF123 C, rpt2=XRF123 G, 56 bytes fromIP=127.0.0.2\n"))
        << log.dump();
    EXPECT_TRUE(remote2->drain(50).empty()) << "module A's remote is the sender itself";

    for (uint8_t seq : {0x00, 0x01, 0x42}) {
        const Bytes v = voice(0x12, 0x34, seq);
        deliver(*remote2, v, xrf_port);
        EXPECT_EQ(gateway->recv(), v);
    }
    EXPECT_TRUE(log.has("END from remote g2: streamID=18,52, 27 bytes from IP=127.0.0.2\n")) << log.dump();
    EXPECT_EQ(log.count("END from remote g2"), 1);
}

TEST_F(XrfRelay, HeadersNotNamingTheLinkedRemote) {
    set_link(0, "XRF123", "127.0.0.2", xrf_port, 'C', true);
    struct Case {
        const char *name;
        const char *rpt2, *rpt1;
        bool relayed;
        bool new_crc;
        const char *rpt1_out;
    } cases[] = {
        {"another module of the remote is dropped", "XRF123 B", "XRF123 G", false, false, nullptr},
        {"some other system is dropped", "XRF999 C", "TE1ST  G", false, false, nullptr},
        {"names the local repeater: rpt1 forced", "TE1ST  B", "XRF123 G", true, true, "TE1ST  G"},
        {"names the local repeater fully: untouched, old crc kept", "TE1ST  B", "TE1ST  B", true, false, "TE1ST  B"},
    };
    uint8_t sid1 = 0x30;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        E().last_heard.count = 0;
        HeaderSpec s;
        s.sid1 = ++sid1;  // a stream of its own each
        s.rpt2 = c.rpt2;
        s.rpt1 = c.rpt1;
        s.ur = "N0XYZ   ";
        const Bytes h = header(s);
        deliver(*remote2, h, xrf_port);
        const Bytes got = gateway->recv(c.relayed ? 500 : 60);
        if (c.relayed) {
            EXPECT_EQ(got, with_fields(h, nullptr, c.rpt1_out, nullptr, c.new_crc));
            EXPECT_EQ(static_cast<size_t>(E().last_heard.count), 1u);
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_TRUE((E().last_heard.count == 0));
        }
        // Voice frames follow only a header that was taken; this one ends the case's stream.
        const Bytes v = voice(0x12, sid1, 0x43);
        deliver(*remote2, v, xrf_port);
        EXPECT_EQ(gateway->recv(c.relayed ? 500 : 60), c.relayed ? v : Bytes{});
    }
}

TEST_F(XrfRelay, FramesFromUnknownSendersAreDroppedSilently) {
    configure([&](config &c) { c.QSO_DETAILS = true; });
    set_link(0, "XRF123", "127.0.0.2", xrf_port, 'C', true);
    set_link(1, "REF001", "127.0.0.3", ref_port, 'C', true);
    rec(0).countdown = 5;
    rec(1).countdown = 5;
    add_dongle("127.0.0.5", 4000, "N5AAA   ", dongle_kind::ref);
    Udp stranger("127.0.0.6", 0), ref_dongle("127.0.0.5", 0);

    Bytes bad_type = header({});
    bad_type[DSVT_FRAME_TYPE] = 0x30;
    Bytes bad_kind = voice(1, 2, 0);
    bad_kind[DSVT_STREAM_KIND] = 0x10;
    struct Case {
        const char *name;
        Udp *from;
        Bytes frame;
    } cases[] = {
        {"stranger header", &stranger, header({})},
        {"stranger voice", &stranger, voice(1, 2, 0x40)},
        {"REF link's address", remote3.get(), header({})},
        {"REF dongle's address", &ref_dongle, voice(1, 2, 0)},
        {"linked remote, wrong frame type", remote2.get(), bad_type},
        {"linked remote, wrong stream kind", remote2.get(), bad_kind},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        deliver(*c.from, c.frame, xrf_port);
        EXPECT_TRUE(gateway->drain(40).empty());
    }
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    EXPECT_EQ(rec(0).countdown, 5);
    EXPECT_EQ(rec(1).countdown, 5);
    EXPECT_TRUE((E().last_heard.count == 0));

    // A REF link's address that is also a DONGLE-x user sends as that user.
    dongle_user &in = add_dongle("127.0.0.3", 4000, "N3AAA   ", dongle_kind::xrf);
    in.countdown = 2;
    deliver(*remote3, header({}), xrf_port);
    EXPECT_EQ(gateway->recv().size(), 56u);
    EXPECT_EQ(in.countdown, 30);
    EXPECT_EQ(rec(1).countdown, 5);
}

TEST_F(XrfRelay, RequestedLinkMayAlreadySend) {
    set_link(2, "XRF123", "127.0.0.2", xrf_port, 'A', false);
    rec(2).countdown = 3;
    HeaderSpec s;
    s.rpt2 = "XRF123 A";
    deliver(*remote2, header(s), xrf_port);
    EXPECT_EQ(field(gateway->recv(), DSVT_RPT2), "TE1ST  C");
    EXPECT_EQ(rec(2).countdown, link_silence_seconds(link_proto::xrf));
    EXPECT_EQ(rec(2).connected, 0);
}

// ------------------------------------------------------------ from dongles

TEST_F(XrfRelay, DongleStreamReachesEveryoneElseAndTheLinkedModule) {
    dongle_user &self = dongle_entry();
    self.countdown = 4;
    Udp other_x("127.0.0.5", 0), other_p("127.0.0.6", 0);
    add_dongle("127.0.0.5", other_x.port(), "N5AAA   ", dongle_kind::xrf);
    add_dongle("127.0.0.6", other_p.port(), "N6AAA   ", dongle_kind::ref);
    set_link(1, "XRF123", "127.0.0.2", xrf_port, 'C', true);

    const Bytes h = header({});
    deliver(*dongle, h, xrf_port);

    EXPECT_EQ(gateway->recv(), h);
    EXPECT_EQ(other_x.recv(), h);
    EXPECT_EQ(ntohs(other_x.last_from.sin_port), xrf_port);
    EXPECT_EQ(other_p.recv(), ref_framed(h));
    EXPECT_EQ(ntohs(other_p.last_from.sin_port), ref_port);
    const Bytes cross = remote2->recv();
    EXPECT_EQ(cross, with_fields(h, "XRF123 C", "XRF123 G", nullptr, true));
    EXPECT_TRUE(crc_ok(cross));
    EXPECT_EQ(self.mod, 'B');
    EXPECT_EQ(self.countdown, 30);
    EXPECT_EQ(rec(1).out_stream_id[0], 0x12);
    EXPECT_EQ(rec(1).out_stream_id[1], 0x34);

    for (uint8_t seq : {0x00, 0x01, 0x42}) {
        SCOPED_TRACE(seq);
        const Bytes v = voice(0x12, 0x34, seq);
        deliver(*dongle, v, xrf_port);
        EXPECT_EQ(gateway->recv(), v);
        EXPECT_EQ(other_x.recv(), v);
        EXPECT_EQ(other_p.recv(), ref_framed(v));
        EXPECT_EQ(remote2->recv(), v);
    }
    EXPECT_EQ(rec(1).out_stream_id[0], 0);
    EXPECT_EQ(rec(1).out_stream_id[1], 0);
    EXPECT_TRUE(dongle->drain(50).empty()) << "nothing goes back to the sender";

    // The stream has ended for the link: a late frame is not passed on.
    deliver(*dongle, voice(0x12, 0x34, 0x05), xrf_port);
    EXPECT_TRUE(remote2->drain(50).empty());
}

TEST_F(XrfRelay, DongleHeaderMustNameTheLocalRepeater) {
    dongle_entry();
    HeaderSpec s;
    s.rpt2 = "XRF123 B";
    deliver(*dongle, header(s), xrf_port);
    EXPECT_TRUE(gateway->drain(50).empty());
    EXPECT_EQ(L().dongle_users.at(host("127.0.0.4"))->mod, ' ');
}

TEST_F(XrfRelay, CrossLinkConditions) {
    enum Target { XRF_UP, XRF_WAITING, OTHER_PORT, SENDER_ITSELF, SAME_ADDRESS };
    struct Case {
        const char *name;
        HeaderSpec h;
        Target target;
        bool relayed;
        bool idle_link_voice = false;  // stream id 0,0 names no stream: no idle link matches it
    };
    auto hdr = [](uint8_t flag0, const char *ur, const char *my, const char *rpt1) {
        HeaderSpec s;
        s.flag0 = flag0;
        s.ur = ur;
        s.my = my;
        s.rpt1 = rpt1;
        return s;
    };
    HeaderSpec zero_stream = hdr(0x00, "CQCQCQ  ", "N0ABC   ", "TE1ST  G");
    zero_stream.sid0 = zero_stream.sid1 = 0;
    zero_stream.rpt2 = "TE1ST  A";
    const Case cases[] = {
        {"flags 00", hdr(0x00, "CQCQCQ  ", "N0ABC   ", "TE1ST  G"), XRF_UP, true},
        {"flags 08", hdr(0x08, "CQCQCQ  ", "N0ABC   ", "TE1ST  G"), XRF_UP, true},
        {"flags 20", hdr(0x20, "CQCQCQ  ", "N0ABC   ", "TE1ST  G"), XRF_UP, true},
        {"flags 28", hdr(0x28, "CQCQCQ  ", "N0ABC   ", "TE1ST  G"), XRF_UP, true},
        {"ur starting CQCQCQ", hdr(0x00, "CQCQCQXY", "N0ABC   ", "TE1ST  G"), XRF_UP, true},
        {"flags 40", hdr(0x40, "CQCQCQ  ", "N0ABC   ", "TE1ST  G"), XRF_UP, false},
        {"flags 01", hdr(0x01, "CQCQCQ  ", "N0ABC   ", "TE1ST  G"), XRF_UP, false},
        {"my is the site", hdr(0x00, "CQCQCQ  ", "TE1ST  X", "TE1ST  G"), XRF_UP, false},
        {"ur a callsign", hdr(0x00, "N0XYZ   ", "N0ABC   ", "TE1ST  G"), XRF_UP, false},
        {"rpt1 without G", hdr(0x00, "CQCQCQ  ", "N0ABC   ", "TE1ST  B"), XRF_UP, false},
        {"link not confirmed", hdr(0x00, "CQCQCQ  ", "N0ABC   ", "TE1ST  G"), XRF_WAITING, false},
        {"REF system listed on another port", hdr(0x00, "CQCQCQ  ", "N0ABC   ", "TE1ST  G"), OTHER_PORT, true},
        {"module's remote is the sender", hdr(0x00, "CQCQCQ  ", "N0ABC   ", "TE1ST  G"), SENDER_ITSELF, false},
        {"module's remote at the sender's address, another port", hdr(0x00, "CQCQCQ  ", "N0ABC   ", "TE1ST  G"),
         SAME_ADDRESS, true},
        {"voice of stream 0,0 into an idle link", zero_stream, XRF_UP, false, true},
    };
    dongle_entry();
    Udp sender_as_remote("127.0.0.4", xrf_port);
    ASSERT_TRUE(sender_as_remote.ok());
    int other_port = xrf_port + 1;
    while (other_port == ref_port) ++other_port;
    Udp other("127.0.0.2", other_port);
    uint8_t sid1 = 0x40;
    Udp *last_from = nullptr;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The case before ends its stream: a sender's next header would end it otherwise.
        if (last_from) {
            deliver(*last_from, voice(0x12, sid1, 0x41), xrf_port);
            for (Udp *u : {gateway.get(), remote2.get(), &sender_as_remote, &other}) u->drain(10);
        }
        switch (c.target) {
        case XRF_UP: set_link(1, "XRF123", "127.0.0.2", xrf_port, 'C', true); break;
        case XRF_WAITING: set_link(1, "XRF123", "127.0.0.2", xrf_port, 'C', false); break;
        case OTHER_PORT: set_link(1, "XRF123", "127.0.0.2", other_port, 'C', true); break;
        case SENDER_ITSELF:
        case SAME_ADDRESS: set_link(1, "XRF123", "127.0.0.4", xrf_port, 'C', true); break;
        }
        HeaderSpec spec = c.h;
        if (!c.idle_link_voice) spec.sid1 = ++sid1;  // a stream of its own each
        const Bytes h = header(spec);
        Udp &from = c.target == SENDER_ITSELF ? sender_as_remote : *dongle;
        last_from = c.idle_link_voice ? nullptr : &from;
        deliver(from, h, xrf_port);
        ASSERT_EQ(gateway->recv().size(), 56u) << "the local gateway always gets the header";
        if (c.idle_link_voice) {
            deliver(from, voice(0x00, 0x00, 0x01), xrf_port);
            EXPECT_EQ(gateway->recv().size(), 27u);
            EXPECT_TRUE(remote2->drain(50).empty());
            continue;
        }
        if (c.target == OTHER_PORT) {
            // Any port but the XRF one is a REF system's: REF-framed, called with CQ.
            EXPECT_EQ(other.recv(), with_fields(ref_framed(h), "XRF123 C", "XRF123 G", "CQCQCQ  ", true, REF_DSVT));
            EXPECT_EQ(rec(1).out_stream_id[0], 0x12);
            EXPECT_TRUE(remote2->drain(20).empty());
            continue;
        }
        Udp &target = c.target == SENDER_ITSELF || c.target == SAME_ADDRESS ? sender_as_remote : *remote2;
        const Bytes got = target.recv(c.relayed ? 500 : 50);
        if (c.relayed) {
            EXPECT_EQ(got, with_fields(h, "XRF123 C", "XRF123 G", nullptr, true)) << "ur stays as received";
            EXPECT_EQ(rec(1).out_stream_id[0], 0x12);
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(rec(1).out_stream_id[0], 0);
        }
        EXPECT_TRUE(remote2->drain(20).empty());
        EXPECT_TRUE(sender_as_remote.drain(20).empty());
    }
}

TEST_F(XrfRelay, RefTargetGetsAFramedHeaderCallingCq) {
    dongle_entry();
    set_link(1, "REF001", "127.0.0.3", ref_port, 'C', true);
    HeaderSpec s;
    s.ur = "CQCQCQXY";
    const Bytes h = header(s);
    deliver(*dongle, h, xrf_port);

    EXPECT_EQ(gateway->recv(), h) << "the REF copy leaves the received header alone";
    const Bytes got = ref3->recv();
    EXPECT_EQ(got, with_fields(ref_framed(h), "REF001 C", "REF001 G", "CQCQCQ  ", true, REF_DSVT));
    EXPECT_TRUE(crc_ok(got, REF_DSVT));
    EXPECT_TRUE(remote3->drain(50).empty());

    const Bytes v = voice(0x12, 0x34, 0x40);
    deliver(*dongle, v, xrf_port);
    EXPECT_EQ(ref3->recv(), ref_framed(v));
    EXPECT_EQ(rec(1).out_stream_id[0], 0);
}

TEST_F(XrfRelay, LinkStreamNamingAnotherLocalModuleIsPassedOn) {
    set_link(0, "XRF123", "127.0.0.2", xrf_port, 'C', true);
    set_link(1, "XRF456", "127.0.0.3", xrf_port, 'A', true);
    HeaderSpec s;
    s.rpt2 = "TE1ST  B";
    s.rpt1 = "XRF123 G";
    const Bytes h = header(s);
    deliver(*remote2, h, xrf_port);
    const Bytes local = with_fields(h, nullptr, "TE1ST  G", nullptr, true);
    EXPECT_EQ(gateway->recv(), local);
    EXPECT_EQ(remote3->recv(), with_fields(local, "XRF456 A", "XRF456 G", nullptr, true));
    EXPECT_TRUE(remote2->drain(50).empty());
}

TEST_F(XrfRelay, VoiceGoesOnlyToTheFirstMatchingTarget) {
    dongle_entry();
    deliver(*dongle, header({}), xrf_port);
    set_link(0, "XRF123", "127.0.0.2", xrf_port, 'C', true);
    set_link(2, "REF001", "127.0.0.3", ref_port, 'C', true);
    for (int i : {0, 2}) {
        rec(i).out_stream_id[0] = 0x12;
        rec(i).out_stream_id[1] = 0x34;
    }
    for (uint8_t seq : {0x01, 0x42}) {
        deliver(*dongle, voice(0x12, 0x34, seq), xrf_port);
        EXPECT_EQ(remote2->recv().size(), 27u);
        EXPECT_TRUE(ref3->drain(50).empty());
    }
    // The stream is over: no link is fed by it any more, and a late frame goes nowhere.
    EXPECT_EQ(rec(0).out_stream_id[0], 0);
    EXPECT_EQ(rec(2).out_stream_id[0], 0);
    gateway->drain(50);
    deliver(*dongle, voice(0x12, 0x34, 0x03), xrf_port);
    EXPECT_TRUE(gateway->drain(50).empty());
    EXPECT_TRUE(remote2->drain(20).empty());
    EXPECT_TRUE(ref3->drain(20).empty());
}

TEST_F(XrfRelay, HundredDonglesGetOneCopyEach) {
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
    deliver(*dongle, h, xrf_port);
    deliver(*dongle, v, xrf_port);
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
