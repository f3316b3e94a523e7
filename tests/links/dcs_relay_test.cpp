// SPDX-License-Identifier: GPL-2.0-or-later
// DCS streams: a reflector's 100-byte frames reach the local gateway and the dongle users
// as a DSVT stream, a stream that just stops is ended after 1.6 s, and local, dongle and
// cross-linked streams reach a DCS link as 100-byte frames carrying their header.
#include <arpa/inet.h>

#include <cstring>
#include <memory>

#include "links/link_record.h"
#include "core/frames.h"
#include "fixture.h"
#include "links/streams.h"
#include "frame_helpers.h"
#include "links/link_control.h"
#include "local_side.h"

namespace {

const Bytes SILENCE{0x9E, 0x8D, 0x32, 0x88, 0x26, 0x1A, 0x3F, 0x61, 0xE8};
const Bytes EMPTY_SLOW{0x70, 0x4F, 0x93};

// What the local gateway must get for a reflector's stream: the header rebuilt from a frame,
// naming the local repeater's module, with a checksum of its own.
Bytes header_for_gateway(const DcsFrame &f, char module) {
    std::string rpt2 = "TE1ST   ";
    rpt2[7] = module;
    return with_fields(dcs_as_dsvt_header(f), rpt2.c_str(), "TE1ST  G", "CQCQCQ  ", true);
}

// A made-up last frame: the next seq with the end mark, silence and empty slow data.
Bytes end_frame(const uint8_t sid[2], uint8_t seq) {
    Bytes v = dsvt_frame(27, 0x20, sid[0], sid[1], seq);
    v[10] = 0x01;
    std::memcpy(&v[15], SILENCE.data(), 9);
    std::memcpy(&v[24], EMPTY_SLOW.data(), 3);
    return v;
}

// The 100-byte frame a DCS link must get for a local stream on module B linked to DCS001 C.
Bytes to_reflector(const DstrHeader &h, const Bytes &dstr_voice_frame, uint32_t counter) {
    DcsFrame f;
    f.rpt2 = "DCS001 C";
    f.rpt1 = "TE1ST  B";
    f.ur = "CQCQCQ  ";
    f.my = h.my;
    f.sfx = h.sfx;
    std::memcpy(f.flags, h.flags, 3);
    std::memcpy(f.sid, h.sid, 2);
    Bytes b = dcs_frame(f, dstr_voice_frame[DSTR_SEQ], counter);
    const int from = dstr_voice_frame.size() == 32 ? DSTR_VOICE_LONG : DSTR_VOICE;
    std::memcpy(&b[46], &dstr_voice_frame[from], 12);
    return b;
}

class DcsRelay : public LocalSide {
protected:
    void SetUp() override {
        LocalSide::SetUp();
        if (HasFatalFailure()) return;
        reflector = std::make_unique<Udp>("127.0.0.2", dcs_port);
        xdongle = std::make_unique<Udp>("127.0.0.4", 0);
        pdongle = std::make_unique<Udp>("127.0.0.5", 0);
        ASSERT_TRUE(reflector->ok() && xdongle->ok() && pdongle->ok());
        set_link(1, "DCS001", "127.0.0.2", dcs_port, 'C', true);
        ASSERT_EQ(L().modules[1].link.proto, link_proto::dcs);
        add_dongle("127.0.0.4", xdongle->port(), "N4XXX   ", dongle_kind::xrf);
        add_dongle("127.0.0.5", pdongle->port(), "N5PPP   ", dongle_kind::ref);
    }

    link_record &rec(int i) { return L().modules[i].link; }
    void from_reflector(const Bytes &b) { deliver(*reflector, b, dcs_port); }
    // Each listener gets exactly these DSVT frames (REF-framed for the DONGLE-p user); the
    // dongles' keepalives of a tick the test's clock moved past are left aside.
    void expect_everyone_got(const std::vector<Bytes> &dsvt) {
        EXPECT_EQ(gw->drain(), dsvt);
        EXPECT_EQ(stream_frames(xdongle->drain(20)), dsvt);
        std::vector<Bytes> framed;
        for (const Bytes &b : dsvt) framed.push_back(ref_framed(b));
        EXPECT_EQ(stream_frames(pdongle->drain(20)), framed);
    }
    static std::vector<Bytes> stream_frames(const std::vector<Bytes> &got) {
        std::vector<Bytes> out;
        for (const Bytes &b : got)
            if (b.size() > 9) out.push_back(b);
        return out;
    }

    std::unique_ptr<Udp> reflector, xdongle, pdongle;
};

// ------------------------------------------------------- from the reflector

TEST_F(DcsRelay, AnyFrameOfANewStreamStartsItWithABuiltHeader) {
    configure([&](config &c) { c.QSO_DETAILS = true; });
    struct Case {
        const char *name;
        uint8_t first_seq;
    } cases[] = {{"from its first frame", 0x00}, {"from the middle", 0x07}, {"only its last frame", 0x45}};
    uint8_t sid0 = 0x10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DcsFrame f;
        f.sid[0] = ++sid0;
        f.flags[0] = 0x40;  // relayed as it came
        log.clear();
        E().last_heard.count = 0;
        rec(1).countdown = 5;
        const Bytes first = dcs_frame(f, c.first_seq, 3);
        from_reflector(first);
        std::vector<Bytes> want{header_for_gateway(f, 'B'), dcs_as_dsvt_voice(first)};
        if (!(c.first_seq & 0x40)) {
            const Bytes next = dcs_frame(f, static_cast<uint8_t>(c.first_seq + 1), 4);
            const Bytes last = dcs_frame(f, static_cast<uint8_t>((c.first_seq + 2) | 0x40), 5);
            from_reflector(next);
            from_reflector(last);
            want.push_back(dcs_as_dsvt_voice(next));
            want.push_back(dcs_as_dsvt_voice(last));
        }
        expect_everyone_got(want);
        EXPECT_TRUE(crc_ok(want[0]));
        EXPECT_EQ(rec(1).countdown, link_silence_seconds(link_proto::dcs));
        EXPECT_EQ(heard_as("N0ABC   "), std::to_string(FakeClock::now) + "=TE1ST  B");
        EXPECT_EQ(log.count("START from remote g2: streamID=" + std::to_string(sid0) +
                            ",67, flags=40:00:00, my=N0ABC   , sfx=DCS , ur=CQCQCQ  , rpt1=DCS001 C, rpt2=N0ABC  B, "
                            "100 bytes fromIP=127.0.0.2\n"),
                  1)
            << log.dump();
        EXPECT_EQ(log.count("END from remote g2: streamID=" + std::to_string(sid0) + ",67, 100 bytes from IP=127.0.0.2\n"), 1);
        // Late copies of an ended stream start nothing.
        from_reflector(dcs_frame(f, 0x02, 9));
        EXPECT_TRUE(gw->drain(40).empty());
        EXPECT_TRUE(reflector->drain(10).empty()) << "nothing goes back to the reflector";
    }
}

TEST_F(DcsRelay, OnlyFramesForTheLinkedReflectorModuleAreRelayed) {
    set_link(0, "DCS001", "127.0.0.2", dcs_port, 'A', true);
    struct Case {
        const char *rpt2;
        char module;  // the local module the stream goes to; 0: dropped
    } cases[] = {{"DCS001 C", 'B'}, {"DCS001 A", 'A'}, {"DCS001 D", 0}};
    uint8_t sid0 = 0x50;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rpt2);
        DcsFrame f;
        f.rpt2 = c.rpt2;
        f.sid[0] = ++sid0;
        const Bytes v = dcs_frame(f, 0x40, 0);
        from_reflector(v);
        if (c.module)
            EXPECT_EQ(gw->drain(), (std::vector<Bytes>{header_for_gateway(f, c.module), dcs_as_dsvt_voice(v)}));
        else
            EXPECT_TRUE(gw->drain(40).empty());
    }
}

TEST_F(DcsRelay, StreamThatStopsIsEndedAfterHalfASecond) {
    DcsFrame f;
    std::vector<Bytes> want{header_for_gateway(f, 'B')};
    for (uint8_t seq = 0; seq < 3; ++seq) {
        const Bytes v = dcs_frame(f, seq, seq);
        from_reflector(v);
        want.push_back(dcs_as_dsvt_voice(v));
    }
    expect_everyone_got(want);

    FakeClock::advance_ms(STREAM_STOP_MS - 1);
    pump(2);
    EXPECT_TRUE(gw->drain(40).empty()) << "still within the stream's silence";
    FakeClock::advance_ms(1);
    pump(1);
    expect_everyone_got({end_frame(f.sid, 0x43)});
    FakeClock::advance_ms(5000);
    pump(2);
    EXPECT_TRUE(gw->drain(40).empty()) << "ended once";

    // The talker comes back under the same id after the pause: a stream again, header first.
    const Bytes again = dcs_frame(f, 19, 19);
    from_reflector(again);
    EXPECT_EQ(gw->drain(), (std::vector<Bytes>{header_for_gateway(f, 'B'), dcs_as_dsvt_voice(again)}));
    // Seq 20 wraps: the frame we make up after it is frame 0 with the end mark.
    from_reflector(dcs_frame(f, 20, 20));
    gw->drain();
    FakeClock::advance_ms(STREAM_STOP_MS);
    pump(1);
    EXPECT_EQ(gw->drain(), std::vector<Bytes>{end_frame(f.sid, 0x40)});
}

TEST_F(DcsRelay, NewStreamWithoutTheOldOnesEndEndsItFirst) {
    DcsFrame a, b;
    b.sid[0] = 0x99;
    from_reflector(dcs_frame(a, 0, 0));
    from_reflector(dcs_frame(a, 1, 1));
    gw->drain();
    const Bytes first_b = dcs_frame(b, 0, 0);
    from_reflector(first_b);
    EXPECT_EQ(gw->drain(), (std::vector<Bytes>{end_frame(a.sid, 0x42), header_for_gateway(b, 'B'),
                                               dcs_as_dsvt_voice(first_b)}));
}

// ------------------------------------------------------- to the reflector

TEST_F(DcsRelay, LocalStreamLeavesAsHundredByteFramesCarryingItsHeader) {
    struct Case {
        const char *name;
        std::string my, sfx;
        std::string my_out, sfx_out;
    } cases[] = {
        {"as given", "N0USR   ", "ID51", "N0USR   ", "ID51"},
        // A reflector drops frames with other bytes in a callsign or suffix.
        {"lower case and NUL bytes", "n0usr/p ", std::string("a\0\0\0", 4), "N0USR P ", "A   "},
    };
    uint8_t sid0 = 0x30;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DstrHeader h;
        h.sid[0] = ++sid0;
        h.my = c.my;
        h.sfx = c.sfx;
        h.flags[0] = 0x08;
        from_gateway(dstr_header(h));
        EXPECT_TRUE(reflector->drain(40).empty()) << "no header datagram in DCS";
        DstrHeader out = h;
        out.my = c.my_out;
        out.sfx = c.sfx_out;
        const Bytes v0 = dstr_voice(h.sid, 0x00), v1 = dstr_voice(h.sid, 0x01, DSTR_VOICE_LONG_LEN),
                    v2 = dstr_voice(h.sid, 0x42);
        from_gateway(v0);
        from_gateway(dstr_header(h));  // a repeated header goes on counting
        from_gateway(v1);
        from_gateway(v2);
        const auto got = reflector->drain();
        EXPECT_EQ(got, (std::vector<Bytes>{to_reflector(out, v0, 0), to_reflector(out, v1, 1), to_reflector(out, v2, 2)}));
        EXPECT_EQ(ntohs(reflector->last_from.sin_port), dcs_port);
        // After the last frame nothing more goes out under that id.
        from_gateway(dstr_voice(h.sid, 0x03));
        EXPECT_TRUE(reflector->drain(40).empty());
        gw->drain(10);
    }
}

TEST_F(DcsRelay, DongleAndCrossLinkStreamsReachTheDcsLink) {
    Udp xrf("127.0.0.3", xrf_port);
    ASSERT_TRUE(xrf.ok());
    set_link(0, "XRF123", "127.0.0.3", xrf_port, 'A', true);
    struct Case {
        const char *name;
        Udp *from;
        int port;
        Bytes (*wrap)(const Bytes &);
    } cases[] = {
        {"DONGLE-x user", xdongle.get(), xrf_port, [](const Bytes &b) { return b; }},
        {"DONGLE-p user", pdongle.get(), ref_port, [](const Bytes &b) { return ref_framed(b); }},
        {"XRF link of module A", &xrf, xrf_port, [](const Bytes &b) { return b; }},
    };
    uint8_t sid0 = 0x70;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes h = dsvt_frame(56, 0x10, ++sid0, 0x01, 0x80);
        std::memcpy(&h[DSVT_RPT2], "TE1ST  B", 8);
        std::memcpy(&h[DSVT_RPT1], "TE1ST  G", 8);
        std::memcpy(&h[DSVT_UR], "CQCQCQ  ", 8);
        std::memcpy(&h[DSVT_MY], "N7ABC   ", 8);
        std::memcpy(&h[DSVT_SFX], "X   ", 4);
        Bytes v = dsvt_frame(27, 0x20, sid0, 0x01, 0x40);
        for (int i = 0; i < 12; ++i) v[DSVT_VOICE + i] = static_cast<uint8_t>(0x11 * i);
        deliver(*c.from, c.wrap(h), c.port);
        deliver(*c.from, c.wrap(v), c.port);
        DcsFrame want;
        want.rpt2 = "DCS001 C";
        want.rpt1 = "TE1ST  B";
        want.my = "N7ABC   ";
        want.sfx = "X   ";
        want.sid[0] = sid0;
        want.sid[1] = 0x01;
        Bytes frame = dcs_frame(want, 0x40, 0);
        std::memcpy(&frame[46], &v[DSVT_VOICE], 12);
        EXPECT_EQ(reflector->drain(), std::vector<Bytes>{frame});
        gw->drain(10);
        xdongle->drain(5);
        pdongle->drain(5);
        xrf.drain(5);
    }
}

// Unlinking in the middle of streams: our stream gets its last frame before the unlink
// (a reflector keeps a transmitting site), and the reflector's stream ends at the gateway.
TEST_F(DcsRelay, UnlinkMidStreamEndsBothStreamsFirst) {
    DcsFrame in;
    from_reflector(dcs_frame(in, 0, 0));
    from_reflector(dcs_frame(in, 1, 1));
    gw->drain();

    DstrHeader h;
    from_gateway(dstr_header(h));
    from_gateway(dstr_voice(h.sid, 0x00));
    from_gateway(dstr_voice(h.sid, 0x01));
    reflector->drain();
    gw->drain(20);

    link_end(L().modules[1].link, link_end_reason::going_home);
    const auto got = reflector->drain();
    ASSERT_EQ(got.size(), 2u);
    DstrHeader out = h;
    Bytes last = to_reflector(out, dstr_voice(h.sid, 0x42), 2);
    std::memcpy(&last[46], SILENCE.data(), 9);
    std::memcpy(&last[55], EMPTY_SLOW.data(), 3);
    EXPECT_EQ(got[0], last);
    EXPECT_EQ(got[1].size(), 19u) << "then the unlink";
    EXPECT_EQ(gw->drain(), std::vector<Bytes>{end_frame(in.sid, 0x42)});
    FakeClock::advance_ms(2000);
    pump(2);
    EXPECT_TRUE(gw->drain(40).empty());
}

}  // namespace
