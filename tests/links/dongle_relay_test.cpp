// SPDX-License-Identifier: GPL-2.0-or-later
// A dongle user's stream, over either protocol: it reaches the local gateway, every other
// user in that user's own form, and the link of the module it names; voice follows the
// first link its header fed; a hundred users get one copy each.
#include <arpa/inet.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/frames.h"
#include "fixture.h"
#include "frame_helpers.h"

namespace {

class DongleRelay;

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
    std::unique_ptr<Udp> DongleRelay::*link;      // that system's socket
};

void PrintTo(const relay_protocol &p, std::ostream *os) { *os << p.name; }

class DongleRelay : public EngineFixture, public ::testing::WithParamInterface<relay_protocol> {
public:
    void SetUp() override {
        EngineFixture::SetUp();
        FakeClock::install(1000000);
        E().last_tick_ms = static_cast<int64_t>(FakeClock::now) * 1000;
        gateway = std::make_unique<Udp>("127.0.0.1", g2_port);
        xrf_remote = std::make_unique<Udp>("127.0.0.2", xrf_port);
        ref_remote = std::make_unique<Udp>("127.0.0.3", ref_port);
        dongle = std::make_unique<Udp>("127.0.0.4", 0);
        ASSERT_TRUE(gateway->ok() && xrf_remote->ok() && ref_remote->ok() && dongle->ok());
    }

    const relay_protocol &p() const { return GetParam(); }
    link_record &rec(int i) { return L().modules[i].link; }
    dongle_user &dongle_entry() { return add_dongle("127.0.0.4", dongle->port(), "N0ABC   ", p().kind); }
    Bytes header(const HeaderSpec &s) const { return relay_header(s, p().aux1); }
    Bytes voice(uint8_t seq) const { return relay_voice(0x12, 0x34, seq, p().aux1); }
    void from_dongle(const Bytes &sent) { deliver(*dongle, sent, p().port()); }
    // Module idx linked to the system of the user's own protocol.
    Udp &link_own(int idx) {
        set_link(idx, p().link_call, (this->*p().link)->ip().c_str(), p().port(), 'C', true);
        return *(this->*p().link);
    }

    std::unique_ptr<Udp> gateway, xrf_remote, ref_remote, dongle;
};

Bytes as_is(const Bytes &dsvt) { return dsvt; }
Bytes ref_end_form(const Bytes &dsvt) { return ref_sent(dsvt, 0x20, {0x25, 0x1A, 0xC6}); }
Bytes ref_sent_plain(const Bytes &dsvt) { return ref_sent(dsvt); }

const relay_protocol PROTOCOLS[] = {
    {"XRF", dongle_kind::xrf, [] { return cfg().RMT_XRF_PORT; }, 0x01, "CQCQCQ  ", as_is, as_is, as_is, 0, "XRF123",
     &DongleRelay::xrf_remote},
    // The 32-byte form may arrive for any frame; it leaves REF peers well formed.
    {"REF", dongle_kind::ref, [] { return cfg().RMT_REF_PORT; }, 0x00, "CQCQCQXY", ref_sent_plain, ref_end_form,
     ref_framed, REF_DSVT, "REF001", &DongleRelay::ref_remote},
};

TEST_P(DongleRelay, StreamReachesEveryoneElseAndTheLinkedModule) {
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

TEST_P(DongleRelay, VoiceGoesOnlyToTheFirstMatchingTarget) {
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
        EXPECT_EQ(xrf_remote->recv().size(), 27u);
        EXPECT_TRUE(ref_remote->drain(50).empty());
    }
    // The stream is over: no link is fed by it any more, and a late frame goes nowhere.
    EXPECT_EQ(rec(0).out_stream_id[0], 0);
    EXPECT_EQ(rec(2).out_stream_id[0], 0);
    gateway->drain(50);
    from_dongle(p().sent(voice(0x03)));
    EXPECT_TRUE(gateway->drain(50).empty());
    EXPECT_TRUE(xrf_remote->drain(20).empty());
    EXPECT_TRUE(ref_remote->drain(20).empty());
}

TEST_P(DongleRelay, HundredDonglesGetOneCopyEach) {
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

INSTANTIATE_TEST_SUITE_P(Protocols, DongleRelay, ::testing::ValuesIn(PROTOCOLS),
                         [](const ::testing::TestParamInfo<relay_protocol> &i) { return std::string(i.param.name); });

}  // namespace
