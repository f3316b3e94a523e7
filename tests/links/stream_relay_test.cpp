// SPDX-License-Identifier: GPL-2.0-or-later
// Streams over either protocol: frames from anyone but a known sender go nowhere; a dongle
// user's stream reaches the local gateway, every other user in that user's own form, and
// the link of the module it names; voice follows the first link its header fed; a hundred
// users get one copy each.
#include <arpa/inet.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/frames.h"
#include "fixture.h"
#include "frame_helpers.h"
#include "relay_fixture.h"

namespace {

class StreamRelay;

// How a user of one protocol sends, and what a system linked over it gets.
struct relay_protocol {
    const char *name;
    dongle_kind kind;
    int (*port)();    // the engine's port of the protocol
    uint8_t aux1;     // the aux byte its senders set
    const char *ur;   // the user's header calls this: the link gets it as received
    Bytes (*sent)(const Bytes &dsvt);  // a frame as a user sends it
    Bytes (*sent_other_form)(const Bytes &dsvt);  // the same in the protocol's other voice form
    Bytes (*to_link)(const Bytes &dsvt);          // a frame as a system linked over it gets it
    int dsvt_off;                                 // where the DSVT frame starts in that
    const char *link_call;                        // the system linked over it
    std::unique_ptr<Udp> StreamRelay::*link;      // that system's socket (127.0.0.2)
    std::unique_ptr<Udp> StreamRelay::*at_other;  // 127.0.0.3 on this protocol's port
    const char *other_call;                       // a system linked over the other protocol
    int (*other_port)();
    Bytes (*odd_length)(const Bytes &voice);      // a frame of a length the protocol has not; empty: none
    std::unique_ptr<Udp> StreamRelay::*other_link;  // the other protocol's system (127.0.0.3)
    Bytes (*to_other_link)(const Bytes &dsvt);      // a frame as that system gets it
};

void PrintTo(const relay_protocol &p, std::ostream *os) { *os << p.name; }

class StreamRelay : public RelayFixture, public ::testing::WithParamInterface<relay_protocol> {
public:
    const relay_protocol &p() const { return GetParam(); }
    dongle_user &dongle_entry() { return add_dongle("127.0.0.4", dongle->port(), "N0ABC   ", p().kind); }
    Bytes header(const HeaderSpec &s) const { return relay_header(s, p().aux1); }
    Bytes voice(uint8_t seq) const { return relay_voice(0x12, 0x34, seq, p().aux1); }
    void from_dongle(const Bytes &sent) { deliver(*dongle, sent, p().port()); }
    // Module idx linked to the system of the user's own protocol.
    Udp &link_own(int idx) {
        set_link(idx, p().link_call, (this->*p().link)->ip().c_str(), p().port(), 'C', true);
        return *(this->*p().link);
    }

    using RelayFixture::ref2;
    using RelayFixture::ref3;
    using RelayFixture::xrf2;
    using RelayFixture::xrf3;
};

Bytes as_is(const Bytes &dsvt) { return dsvt; }
Bytes ref_end_form(const Bytes &dsvt) { return ref_sent(dsvt, 0x20, {0x25, 0x1A, 0xC6}); }
Bytes ref_sent_plain(const Bytes &dsvt) { return ref_sent(dsvt); }
Bytes no_odd_length(const Bytes &) { return {}; }
Bytes ref_30_bytes(const Bytes &voice) { return ref_sent(voice, 0x1E, {0}); }

const relay_protocol PROTOCOLS[] = {
    {"XRF", dongle_kind::xrf, [] { return cfg().RMT_XRF_PORT; }, 0x01, "CQCQCQ  ", as_is, as_is, as_is, 0, "XRF123",
     &StreamRelay::xrf2, &StreamRelay::xrf3, "REF001", [] { return cfg().RMT_REF_PORT; }, no_odd_length,
     &StreamRelay::ref3, ref_framed},
    // The 32-byte form may arrive for any frame; it leaves REF peers well formed.
    {"REF", dongle_kind::ref, [] { return cfg().RMT_REF_PORT; }, 0x00, "CQCQCQXY", ref_sent_plain, ref_end_form,
     ref_framed, REF_DSVT, "REF001", &StreamRelay::ref2, &StreamRelay::ref3, "XRF123", [] { return cfg().RMT_XRF_PORT; },
     ref_30_bytes, &StreamRelay::xrf3, as_is},
};

TEST_P(StreamRelay, FramesFromUnknownSendersAreDroppedSilently) {
    configure([&](config &c) { c.QSO_DETAILS = true; });
    set_link(0, p().link_call, "127.0.0.2", p().port(), 'C', true);
    set_link(1, p().other_call, "127.0.0.3", p().other_port(), 'C', true);
    rec(0).countdown = 5;
    rec(1).countdown = 5;
    add_dongle("127.0.0.5", 4000, "N5AAA   ", p().kind == dongle_kind::xrf ? dongle_kind::ref : dongle_kind::xrf);
    Udp stranger("127.0.0.6", 0), other_dongle("127.0.0.5", 0);

    Bytes bad_type = header({});
    bad_type[DSVT_FRAME_TYPE] = 0x30;
    Bytes bad_kind = relay_voice(1, 2, 0, p().aux1);
    bad_kind[DSVT_STREAM_KIND] = 0x10;
    Udp &linked = *(this->*p().link);
    struct Case {
        const char *name;
        Udp *from;
        Bytes frame;
    } cases[] = {
        {"stranger header", &stranger, p().sent(header({}))},
        {"stranger voice", &stranger, p().sent(relay_voice(1, 2, 0x40, p().aux1))},
        {"the other protocol's link's address", (this->*p().at_other).get(), p().sent(header({}))},
        {"the other protocol's user's address", &other_dongle, p().sent(relay_voice(1, 2, 0, p().aux1))},
        {"linked remote, wrong frame type", &linked, p().sent(bad_type)},
        {"linked remote, wrong stream kind", &linked, p().sent(bad_kind)},
        {"linked remote, a length of no frame", &linked, p().odd_length(relay_voice(1, 2, 0, p().aux1))},
    };
    for (const Case &c : cases) {
        if (c.frame.empty()) continue;  // the protocol has no such form
        SCOPED_TRACE(c.name);
        deliver(*c.from, c.frame, p().port());
        EXPECT_TRUE(gateway->drain(40).empty());
    }
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    EXPECT_EQ(rec(0).countdown, 5);
    EXPECT_EQ(rec(1).countdown, 5);
    EXPECT_TRUE((E().last_heard.count == 0));
}

TEST_P(StreamRelay, StreamReachesEveryoneElseAndTheLinkedModule) {
    dongle_user &self = dongle_entry();
    self.countdown = 4;
    Udp other_x("127.0.0.5", 0), other_p("127.0.0.6", 0);
    add_dongle("127.0.0.5", other_x.port(), "N5AAA   ", dongle_kind::xrf);
    add_dongle("127.0.0.6", other_p.port(), "N6AAA   ", dongle_kind::ref);
    Udp &remote = link_own(1);

    HeaderSpec s;
    s.ur = p().ur;
    const Bytes h = header(s);
    from_dongle(p().sent(h));

    EXPECT_EQ(gateway->recv(), h);
    EXPECT_EQ(other_x.recv(), h);
    EXPECT_EQ(ntohs(other_x.last_from.sin_port), xrf_port);
    EXPECT_EQ(other_p.recv(), ref_framed(h));
    EXPECT_EQ(ntohs(other_p.last_from.sin_port), ref_port);
    const std::string call = std::string(p().link_call);
    const Bytes cross = remote.recv();
    EXPECT_EQ(cross, p().to_link(with_fields(h, (call + " C").c_str(), (call + " G").c_str(), nullptr, true)))
        << "ur stays as received";
    EXPECT_TRUE(crc_ok(cross, p().dsvt_off));
    EXPECT_EQ(self.mod, 'B');
    EXPECT_EQ(self.countdown, 30);
    EXPECT_EQ(rec(1).out_stream_id[0], 0x12);
    EXPECT_EQ(rec(1).out_stream_id[1], 0x34);

    struct Frame {
        Bytes sent;
        Bytes dsvt;
    } frames[] = {
        {p().sent(voice(0x00)), voice(0x00)},
        {p().sent_other_form(voice(0x01)), voice(0x01)},
        {p().sent(voice(0x42)), voice(0x42)},
    };
    for (const Frame &f : frames) {
        SCOPED_TRACE(f.sent.size());
        from_dongle(f.sent);
        EXPECT_EQ(gateway->recv(), f.dsvt);
        EXPECT_EQ(other_x.recv(), f.dsvt);
        EXPECT_EQ(other_p.recv(), ref_framed(f.dsvt));
        EXPECT_EQ(remote.recv(), p().to_link(f.dsvt));
    }
    EXPECT_EQ(rec(1).out_stream_id[0], 0);
    EXPECT_EQ(rec(1).out_stream_id[1], 0);
    EXPECT_TRUE(dongle->drain(50).empty()) << "nothing goes back to the sender";

    // The stream has ended for the link: a late frame is not passed on.
    from_dongle(p().sent(voice(0x05)));
    EXPECT_TRUE(remote.drain(50).empty());
}

TEST_P(StreamRelay, CrossLinkConditions) {
    enum Target { OWN_UP, OTHER_PROTOCOL_UP, WAITING, OTHER_PORT, SENDER_ITSELF, SAME_ADDRESS };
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
    const HeaderSpec ok = hdr(0x28, "CQCQCQ  ", "N0ABC   ", "TE1ST  G");
    HeaderSpec zero_stream = hdr(0x00, "CQCQCQ  ", "N0ABC   ", "TE1ST  G");
    zero_stream.sid0 = zero_stream.sid1 = 0;
    zero_stream.rpt2 = "TE1ST  A";
    const Case cases[] = {
        {"flags 00", hdr(0x00, "CQCQCQ  ", "N0ABC   ", "TE1ST  G"), OWN_UP, true},
        {"flags 08", hdr(0x08, "CQCQCQ  ", "N0ABC   ", "TE1ST  G"), OWN_UP, true},
        {"flags 20", hdr(0x20, "CQCQCQ  ", "N0ABC   ", "TE1ST  G"), OWN_UP, true},
        {"flags 28", ok, OWN_UP, true},
        {"ur starting CQCQCQ", hdr(0x00, "CQCQCQXY", "N0ABC   ", "TE1ST  G"), OWN_UP, true},
        {"to the other protocol's system", ok, OTHER_PROTOCOL_UP, true},
        {"flags 40", hdr(0x40, "CQCQCQ  ", "N0ABC   ", "TE1ST  G"), OWN_UP, false},
        {"flags 01", hdr(0x01, "CQCQCQ  ", "N0ABC   ", "TE1ST  G"), OWN_UP, false},
        {"my is the site", hdr(0x00, "CQCQCQ  ", "TE1ST  X", "TE1ST  G"), OWN_UP, false},
        {"ur a callsign", hdr(0x00, "N0XYZ   ", "N0ABC   ", "TE1ST  G"), OWN_UP, false},
        {"rpt1 without G", hdr(0x00, "CQCQCQ  ", "N0ABC   ", "TE1ST  B"), OWN_UP, false},
        {"link not confirmed", ok, WAITING, false},
        {"REF system listed on another port", ok, OTHER_PORT, true},
        {"module's remote is the sender", ok, SENDER_ITSELF, false},
        {"module's remote at the sender's address, another port", ok, SAME_ADDRESS, true},
        {"voice of stream 0,0 into an idle link", zero_stream, OWN_UP, false, true},
    };
    dongle_entry();
    Udp sender_as_remote("127.0.0.4", p().port());
    ASSERT_TRUE(sender_as_remote.ok());
    // Any port but the XRF one is a REF system's.
    // A port of its own: the next number may be another test program's.
    const int other_port = free_port();
    Udp other("127.0.0.2", other_port);
    ASSERT_TRUE(other.ok());
    Udp &own = *(this->*p().link);
    Udp &other_protocol = *(this->*p().other_link);
    const std::string call = p().link_call, other_call = p().other_call;
    uint8_t sid1 = 0x40;
    Udp *last_from = nullptr;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The case before ends its stream: a sender's next header would end it otherwise.
        if (last_from) {
            deliver(*last_from, p().sent(relay_voice(0x12, sid1, 0x41, p().aux1)), p().port());
            for (Udp *u : {gateway.get(), &own, &other_protocol, &other, &sender_as_remote}) u->drain(10);
        }
        const char *own_ip = own.ip().c_str();
        switch (c.target) {
        case OWN_UP: set_link(1, p().link_call, own_ip, p().port(), 'C', true); break;
        case OTHER_PROTOCOL_UP: set_link(1, p().other_call, "127.0.0.3", p().other_port(), 'C', true); break;
        case WAITING: set_link(1, p().link_call, own_ip, p().port(), 'C', false); break;
        case OTHER_PORT: set_link(1, p().link_call, own_ip, other_port, 'C', true); break;
        case SENDER_ITSELF:
        case SAME_ADDRESS: set_link(1, p().link_call, "127.0.0.4", p().port(), 'C', true); break;
        }
        HeaderSpec spec = c.h;
        if (!c.idle_link_voice) spec.sid1 = ++sid1;  // a stream of its own each
        const Bytes h = header(spec);
        Udp &from = c.target == SENDER_ITSELF ? sender_as_remote : *dongle;
        last_from = c.idle_link_voice ? nullptr : &from;
        deliver(from, p().sent(h), p().port());
        ASSERT_EQ(gateway->recv().size(), 56u) << "the local gateway always gets the header";
        if (c.idle_link_voice) {
            deliver(from, p().sent(relay_voice(0x00, 0x00, 0x01, p().aux1)), p().port());
            EXPECT_EQ(gateway->recv().size(), 27u);
            EXPECT_TRUE(own.drain(50).empty());
            continue;
        }
        const Bytes own_form = with_fields(h, (call + " C").c_str(), (call + " G").c_str(), nullptr, true);
        Udp *target = &own;
        Bytes want = p().to_link(own_form);
        if (c.target == OTHER_PROTOCOL_UP) {
            target = &other_protocol;
            want = p().to_other_link(
                with_fields(h, (other_call + " C").c_str(), (other_call + " G").c_str(), nullptr, true));
        } else if (c.target == OTHER_PORT) {
            // REF-framed, called with CQ.
            target = &other;
            want = ref_framed(with_fields(h, (call + " C").c_str(), (call + " G").c_str(), "CQCQCQ  ", true));
        } else if (c.target == SENDER_ITSELF || c.target == SAME_ADDRESS) {
            target = &sender_as_remote;
        }
        const Bytes got = target->recv(c.relayed ? 500 : 50);
        if (c.relayed) {
            EXPECT_EQ(got, want) << "ur stays as received";
            EXPECT_EQ(rec(1).out_stream_id[0], 0x12);
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(rec(1).out_stream_id[0], 0);
        }
        EXPECT_TRUE(own.drain(20).empty());
        EXPECT_TRUE(other_protocol.drain(10).empty());
        EXPECT_TRUE(other.drain(10).empty());
        EXPECT_TRUE(sender_as_remote.drain(10).empty());
    }
}

TEST_P(StreamRelay, VoiceGoesOnlyToTheFirstMatchingTarget) {
    dongle_entry();
    from_dongle(p().sent(header({})));
    set_link(0, "XRF123", "127.0.0.2", xrf_port, 'C', true);
    set_link(2, "REF001", "127.0.0.3", ref_port, 'C', true);
    for (int i : {0, 2}) {
        rec(i).out_stream_id[0] = 0x12;
        rec(i).out_stream_id[1] = 0x34;
    }
    for (uint8_t seq : {0x01, 0x42}) {
        from_dongle(p().sent(voice(seq)));
        EXPECT_EQ(xrf2->recv().size(), 27u);
        EXPECT_TRUE(ref3->drain(50).empty());
    }
    // The stream is over: no link is fed by it any more, and a late frame goes nowhere.
    EXPECT_EQ(rec(0).out_stream_id[0], 0);
    EXPECT_EQ(rec(2).out_stream_id[0], 0);
    gateway->drain(50);
    from_dongle(p().sent(voice(0x03)));
    EXPECT_TRUE(gateway->drain(50).empty());
    EXPECT_TRUE(xrf2->drain(20).empty());
    EXPECT_TRUE(ref3->drain(20).empty());
}

TEST_P(StreamRelay, HundredDonglesGetOneCopyEach) {
    dongle_entry();
    std::vector<std::unique_ptr<Udp>> users;
    for (int i = 0; i < 100; ++i) {
        const std::string ip = "127.0.2." + std::to_string(i + 1);
        users.push_back(std::make_unique<Udp>(ip.c_str(), 0));
        ASSERT_TRUE(users.back()->ok());
        add_dongle(ip.c_str(), users.back()->port(), "N0USR   ", i % 2 ? dongle_kind::xrf : dongle_kind::ref);
    }
    const Bytes h = header({});
    const Bytes v = voice(0x40);
    from_dongle(p().sent(h));
    from_dongle(p().sent(v));
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        const auto got = users[i]->drain(i == 0 ? 200 : 5);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], i % 2 ? h : ref_framed(h));
        EXPECT_EQ(got[1], i % 2 ? v : ref_framed(v));
    }
    EXPECT_EQ(gateway->drain().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Protocols, StreamRelay, ::testing::ValuesIn(PROTOCOLS),
                         [](const ::testing::TestParamInfo<relay_protocol> &i) { return std::string(i.param.name); });

}  // namespace
