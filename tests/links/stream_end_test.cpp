// SPDX-License-Identifier: GPL-2.0-or-later
// Streams whose last frame never comes: from the local repeater or from a link, cut off
// or followed by a new header from the same source, each is ended towards everyone who had
// it with an end frame of talvex's own (silence, the next seq) within a second, the log
// says so, and the next stream goes through whole.
#include <cstring>
#include <string>
#include <vector>

#include "core/frames.h"
#include "fixture.h"
#include "frame_helpers.h"
#include "links/streams.h"
#include "loop.h"
#include "local_side.h"

namespace {

class StreamEnd : public LocalSide {
protected:
    void SetUp() override {
        LocalSide::SetUp();
        if (HasFatalFailure()) return;
        reflector = std::make_unique<Udp>("127.0.0.4", xrf_port);
        user = std::make_unique<Udp>("127.0.0.5", 0);
        ASSERT_TRUE(reflector->ok() && user->ok());
        set_link(1, "XRF123", "127.0.0.4", xrf_port, 'C', true);
        add_dongle("127.0.0.5", user->port(), "N5USR", dongle_kind::xrf);
    }
    void run_ms(int ms) {
        for (int t = 0; t < ms; t += 10) {
            FakeClock::advance_ms(10);
            loop_pass(0);
        }
    }
    std::unique_ptr<Udp> reflector, user;
};

Bytes link_header(uint8_t sid0) {
    Bytes h = dsvt_frame(DSVT_HEADER_LEN, FRAME_TYPE_HEADER, sid0, 0x77, 0x80);
    std::memcpy(&h[DSVT_RPT2], "XRF123 C", 8);
    std::memcpy(&h[DSVT_RPT1], "XRF123 G", 8);
    std::memcpy(&h[DSVT_UR], "CQCQCQ  ", 8);
    std::memcpy(&h[DSVT_MY], "N9FAR   ", 8);
    header_crc(h.data());
    return h;
}

// The end frame talvex makes: the stream's id, the seq after the last one seen, silence.
void expect_our_end(const Bytes &v, uint8_t sid0, uint8_t sid1, uint8_t seq) {
    ASSERT_EQ(v.size(), static_cast<size_t>(DSVT_VOICE_LEN));
    EXPECT_EQ(v[DSVT_STREAMID], sid0);
    EXPECT_EQ(v[DSVT_STREAMID + 1], sid1);
    EXPECT_EQ(v[DSVT_SEQ], seq | SEQ_END);
    EXPECT_EQ(0, std::memcmp(v.data() + DSVT_VOICE, AMBE_SILENCE, 9));
}

// Stream frames only: the tick's keepalives come in between.
std::vector<Bytes> stream_frames(const std::vector<Bytes> &in) {
    std::vector<Bytes> out;
    for (const Bytes &b : in)
        if (b.size() == DSVT_VOICE_LEN || b.size() == DSVT_HEADER_LEN) out.push_back(b);
    return out;
}

}  // namespace

// Seven frames (seq 0..6) and then nothing, or a new header after `gap_ms`.
TEST_F(StreamEnd, AStreamLeftHangingIsEndedTowardsEveryoneWhoHadIt) {
    struct Case {
        const char *name;
        bool local;   // from the local repeater, else from the link
        int gap_ms;   // until the same source's next header
        const char *why;
    } cases[] = {
        {"local, cut off", true, 1500, "its frames stopped"},
        {"local, next stream at once", true, 200, "a new stream followed"},
        {"link, cut off", false, 1500, "its frames stopped"},
        {"link, next stream at once", false, 200, "a new stream followed"},
    };
    uint8_t sid0 = 0x20;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        const uint8_t first = ++sid0, next = ++sid0;
        DstrHeader lh;
        lh.sid[0] = first;
        if (c.local)
            from_gateway(dstr_header(lh));
        else
            deliver(*reflector, link_header(first), xrf_port);
        for (uint8_t seq = 0; seq < 7; ++seq) {
            run_ms(20);
            if (c.local)
                from_gateway(dstr_voice(lh.sid, seq));
            else
                deliver(*reflector, dsvt_frame(DSVT_VOICE_LEN, FRAME_TYPE_VOICE, first, 0x77, seq), xrf_port);
        }
        // Who had the stream: the link and the user for a local one; the air and the user for the link's.
        Udp &far = c.local ? *reflector : *gw;
        far.drain(20);
        user->drain(20);

        run_ms(c.gap_ms);
        DstrHeader nh;
        nh.sid[0] = next;
        if (c.local)
            from_gateway(dstr_header(nh));
        else
            deliver(*reflector, link_header(next), xrf_port);

        const uint8_t sid1 = c.local ? lh.sid[1] : 0x77;
        for (Udp *u : {&far, user.get()}) {
            const std::vector<Bytes> got = stream_frames(u->drain(30));
            ASSERT_GE(got.size(), 2u) << "the end, then the next stream's header";
            expect_our_end(got[0], first, sid1, 7);
            EXPECT_EQ(got[1].size(), static_cast<size_t>(DSVT_HEADER_LEN));
            EXPECT_EQ(got[1][DSVT_STREAMID], next);
        }
        const std::string who = c.local ? "local g2" : "127.0.0.4";
        EXPECT_TRUE(log.has("Ended stream streamID=" + std::to_string(first) + "," + std::to_string(sid1) + " from " +
                            who + " on module B: " + c.why + "\n"))
            << log.dump();

        // The next stream goes through whole, and ends as it should.
        for (uint8_t seq = 0; seq < 5; ++seq) {
            run_ms(20);
            const uint8_t s = seq == 4 ? seq | SEQ_END : seq;
            if (c.local)
                from_gateway(dstr_voice(nh.sid, s));
            else
                deliver(*reflector, dsvt_frame(DSVT_VOICE_LEN, FRAME_TYPE_VOICE, next, 0x77, s), xrf_port);
        }
        for (Udp *u : {&far, user.get()}) {
            const auto got = of_size(u->drain(30), DSVT_VOICE_LEN);
            ASSERT_EQ(got.size(), 5u);
            EXPECT_EQ(got[4][DSVT_SEQ], 4 | SEQ_END);
        }
        run_ms(1500);
        EXPECT_TRUE(stream_frames(far.drain(20)).empty()) << "ended once";
        EXPECT_EQ(log.count("Ended stream"), 1);
    }
}
