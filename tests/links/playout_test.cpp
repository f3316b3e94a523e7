// SPDX-License-Identifier: GPL-2.0-or-later
// The play-out towards the air: a 500-frame stream from a linked reflector reaches the
// engine through netimpair over real UDP, and the local gateway must see every frame once,
// in seq order, 20 ms apart, with what the path lost made up in place.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/config.h"
#include "core/frames.h"
#include "core/state.h"
#include "fixture.h"
#include "frame_helpers.h"
#include "local_side.h"
#include "loop.h"
#include "netimpair.h"
#include "time_factor.h"

namespace {

constexpr int FRAMES = 500;

struct PathCase {
    const char *name;
    std::vector<std::string> impairment;
    bool lossy;  // frames are lost on the way: some are made up
};

// What the gateway saw of the stream.
struct AirFigures {
    int headers = 0, voice = 0, ends = 0, out_of_order = 0, made_up = 0, broken_cycles = 0;
    double gap_p99_ms = 0, gap_max_ms = 0;
};

class Playout : public EngineFixture, public ::testing::WithParamInterface<PathCase> {};

// A voice frame of the stream: its voice bytes tell its number, so a made-up one shows.
Bytes numbered_voice(int n, bool last) {
    Bytes v = dsvt_frame(DSVT_VOICE_LEN, FRAME_TYPE_VOICE, 0x51, 0x62,
                         static_cast<uint8_t>((n % 21) | (last ? SEQ_END : 0)));
    for (int i = 0; i < 9; ++i) v[DSVT_VOICE + i] = static_cast<uint8_t>(n >> (i % 2 ? 8 : 0));
    v[DSVT_VOICE + 8] = 0x11;
    const uint8_t sync[3] = {0x55, 0x2D, 0x16};
    for (int i = 0; i < 3; ++i) v[DSVT_SLOW_DATA + i] = n % 21 == 0 ? sync[i] : static_cast<uint8_t>(0x20 + i);
    return v;
}

}  // namespace

TEST_P(Playout, EveryFrameOnceInOrderTwentyMillisecondsApart) {
    const PathCase &c = GetParam();
    configure([](config &cf) { cf.AIR_BUFFER_MS = 300; });
    Udp gateway("127.0.0.1", g2_port), reflector("127.0.0.1", 0);
    ASSERT_TRUE(gateway.ok() && reflector.ok());
    std::vector<std::string> args = c.impairment;
    args.insert(args.end(), {"--seed", "11"});
    // The reflector's side of the path speaks from its host's XRF port, as a reflector does.
    NetImpair path("127.0.0.1", xrf_port, args, "127.0.0.2", xrf_port);
    ASSERT_TRUE(path.ready()) << path.proxy.output();
    set_link(0, "XRF123", "127.0.0.2", xrf_port, 'C', true);

    Bytes h = dsvt_frame(DSVT_HEADER_LEN, FRAME_TYPE_HEADER, 0x51, 0x62, 0x80);
    std::memcpy(h.data() + DSVT_RPT2, "XRF123 C", 8);
    std::memcpy(h.data() + DSVT_RPT1, "XRF123 G", 8);
    std::memcpy(h.data() + DSVT_UR, "CQCQCQ  ", 8);
    std::memcpy(h.data() + DSVT_MY, "N0ABC   ", 8);
    header_crc(h.data());

    // The reflector sends on its 20 ms clock while the engine's loop runs; the gateway's
    // datagrams are taken with the time they left.
    std::vector<std::pair<int64_t, Bytes>> got;
    int sent = 0;
    const int64_t start = clock_ms();
    bool ended = false;
    while (!ended && clock_ms() - start < 20000) {
        const int64_t now = clock_ms();
        while (sent <= FRAMES && now >= start + 20LL * sent) {
            // The header three times over, as reflectors send it on lossy paths.
            for (int copy = 0; copy < (sent == 0 ? 3 : 1); ++copy)
                reflector.send(sent == 0 ? h : numbered_voice(sent - 1, sent == FRAMES), "127.0.0.1", path.listen_port);
            ++sent;
        }
        loop_pass(2000);
        for (Bytes b = gateway.recv(0); !b.empty(); b = gateway.recv(0)) {
            ended = ended || (b.size() == DSVT_VOICE_LEN && (b[DSVT_SEQ] & SEQ_END));
            got.emplace_back(clock_ms(), std::move(b));
        }
    }
    ASSERT_TRUE(ended) << got.size() << " datagrams at the gateway";

    AirFigures f;
    std::vector<double> gaps;
    int64_t last_at = -1;
    for (const auto &[at, b] : got) {
        if (b.size() == DSVT_HEADER_LEN) {
            ++f.headers;
            continue;
        }
        ASSERT_EQ(b.size(), static_cast<size_t>(DSVT_VOICE_LEN));
        const int n = f.voice++;
        if ((b[DSVT_SEQ] & 0x1F) != n % 21) ++f.out_of_order;
        if (b[DSVT_SEQ] & SEQ_END) ++f.ends;
        if (std::memcmp(b.data() + DSVT_VOICE, AMBE_SILENCE, 9) == 0)
            ++f.made_up;
        else if (b != numbered_voice(n, n == FRAMES - 1))
            ++f.out_of_order;
        if (n % 21 == 0 && std::memcmp(b.data() + DSVT_SLOW_DATA, SLOW_SYNC, 3) != 0) ++f.broken_cycles;
        if (last_at >= 0) gaps.push_back(static_cast<double>(at - last_at));
        last_at = at;
    }
    std::sort(gaps.begin(), gaps.end());
    if (!gaps.empty()) {
        f.gap_p99_ms = gaps[gaps.size() * 99 / 100];
        f.gap_max_ms = gaps.back();
    }
    auto st = path.stats();
    std::printf("[ figures  ] %s: headers %d, voice %d, ends %d, out of order %d, made up %d (lost %ld, doubled %ld), "
                "gap p99 %.0f ms, max %.0f ms, broken slow-data cycles %d\n",
                c.name, f.headers, f.voice, f.ends, f.out_of_order, f.made_up, st["up_lost"], st["up_duplicated"],
                f.gap_p99_ms, f.gap_max_ms, f.broken_cycles);

    EXPECT_EQ(f.headers, 1);
    EXPECT_EQ(f.voice, FRAMES);
    EXPECT_EQ(f.ends, 1);
    EXPECT_EQ(f.out_of_order, 0);
    EXPECT_EQ(f.broken_cycles, 0);
    // 5 ms of slack on the 20 ms clock; a loaded or emulated machine (the time factor) wakes
    // the loop later, which is the machine's jitter, not the play-out's.
    EXPECT_LE(f.gap_p99_ms, 20 + event_wait_ms(5));
    if (c.lossy) {
        // Each frame lost on the way is made up (a lost copy of the header needs none).
        EXPECT_LE(f.made_up, st["up_lost"]);
        EXPECT_GE(f.made_up, st["up_lost"] - 2);
        EXPECT_GT(f.made_up, 0);
    } else {
        EXPECT_EQ(f.made_up, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Playout,
    ::testing::Values(PathCase{"clean", {}, false},
                      PathCase{"in-order jitter 200 ms", {"--delay", "20", "--jitter", "200"}, false},
                      PathCase{"reordering jitter 100 ms", {"--delay", "20", "--jitter", "100", "--reorder"}, false},
                      PathCase{"duplicates", {"--duplicate", "20", "--jitter", "40", "--reorder"}, false},
                      PathCase{"loss 5 %", {"--loss", "5"}, true}),
    [](const ::testing::TestParamInfo<PathCase> &i) {
        std::string n;
        for (const char *p = i.param.name; *p; ++p)
            if (std::isalnum(static_cast<unsigned char>(*p))) n += *p;
        return n;
    });

// The same rules, frame by frame on the engine's clock: a bound of 100 ms, so the first
// stream's frame n plays 100 + 20 n ms after its header.
class PlayoutRules : public LocalSide {};

TEST_F(PlayoutRules, FramesPlayInSeqOrderAndWhatIsMissingAtItsTimeIsMadeUp) {
    configure([](config &cf) { cf.AIR_BUFFER_MS = 100; });
    Udp reflector("127.0.0.4", xrf_port);
    ASSERT_TRUE(reflector.ok());
    set_link(1, "XRF123", "127.0.0.4", xrf_port, 'C', true);
    struct Arrival {
        int at_ms;
        int n;  // frame number; 5 is the last
    };
    struct Case {
        const char *name;
        std::vector<Arrival> arrivals;
        std::vector<int> made_up;  // frame numbers the gateway gets as silence of ours
    } cases[] = {
        {"on time", {{0, 0}, {20, 1}, {40, 2}, {60, 3}, {80, 4}, {100, 5}}, {}},
        {"overtaken", {{0, 1}, {5, 0}, {40, 3}, {45, 2}, {80, 5}, {85, 4}}, {}},
        {"lost", {{0, 0}, {20, 1}, {60, 3}, {80, 4}, {100, 5}}, {2}},
        {"lost sync frame", {{20, 1}, {40, 2}, {60, 3}, {80, 4}, {100, 5}}, {0}},
        {"late but its slot ahead", {{0, 0}, {20, 1}, {40, 2}, {150, 3}, {151, 4}, {152, 5}}, {}},
        {"too late: made up, and not played again", {{0, 0}, {20, 1}, {40, 2}, {80, 4}, {100, 5}, {200, 3}}, {3}},
        {"twice", {{0, 0}, {20, 1}, {40, 2}, {41, 2}, {60, 3}, {80, 4}, {100, 5}, {101, 5}}, {}},
    };
    uint8_t sid = 0x10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++sid;
        Bytes h = dsvt_frame(DSVT_HEADER_LEN, FRAME_TYPE_HEADER, sid, 0x01, 0x80);
        std::memcpy(&h[DSVT_RPT2], "XRF123 C", 8);
        std::memcpy(&h[DSVT_RPT1], "XRF123 G", 8);
        std::memcpy(&h[DSVT_UR], "CQCQCQ  ", 8);
        std::memcpy(&h[DSVT_MY], "N0ABC   ", 8);
        header_crc(h.data());
        auto frame = [&](int n) {
            Bytes v = dsvt_frame(DSVT_VOICE_LEN, FRAME_TYPE_VOICE, sid, 0x01, uint8_t(n | (n == 5 ? SEQ_END : 0)));
            v[DSVT_VOICE] = uint8_t(0x60 + n);
            return v;
        };
        const auto send = [&](const Bytes &b) {
            reflector.send(b, "127.0.0.1", xrf_port);
            loop_pass(0);
        };
        send(h);
        std::vector<Bytes> got;
        size_t next = 0;
        for (int t = 0; t <= 400; ++t) {
            while (next < c.arrivals.size() && c.arrivals[next].at_ms == t) send(frame(c.arrivals[next++].n));
            loop_pass(0);
            for (Bytes b = gw->recv(0); !b.empty(); b = gw->recv(0)) got.push_back(b);
            FakeClock::advance_ms(1);
        }
        ASSERT_EQ(of_size(got, DSVT_HEADER_LEN).size(), 1u);
        const std::vector<Bytes> voice = of_size(got, DSVT_VOICE_LEN);
        ASSERT_EQ(voice.size(), 6u);
        for (int n = 0; n < 6; ++n) {
            SCOPED_TRACE(n);
            const Bytes &v = voice[static_cast<size_t>(n)];
            EXPECT_EQ(v[DSVT_SEQ], n | (n == 5 ? SEQ_END : 0));
            const bool ours = std::find(c.made_up.begin(), c.made_up.end(), n) != c.made_up.end();
            if (ours) {
                EXPECT_EQ(0, std::memcmp(&v[DSVT_VOICE], AMBE_SILENCE, 9));
                EXPECT_EQ(0, std::memcmp(&v[DSVT_SLOW_DATA], n == 0 ? SLOW_SYNC : SLOW_EMPTY, 3));
            } else {
                EXPECT_EQ(v, frame(n));
            }
        }
        // The next case starts on a quiet module.
        FakeClock::advance_ms(1000);
        loop_pass(0);
        gw->drain(5);
    }
}

// A new stream from the same link while the one before still plays: that one gets one end
// frame of ours at once, the new header follows, and nothing of the old one after it.
TEST_F(PlayoutRules, ANewStreamEndsTheOnePlayingAtOnce) {
    configure([](config &cf) { cf.AIR_BUFFER_MS = 100; });
    Udp reflector("127.0.0.4", xrf_port);
    ASSERT_TRUE(reflector.ok());
    set_link(1, "XRF123", "127.0.0.4", xrf_port, 'C', true);
    auto header_of = [](uint8_t sid) {
        Bytes h = dsvt_frame(DSVT_HEADER_LEN, FRAME_TYPE_HEADER, sid, 0x01, 0x80);
        std::memcpy(&h[DSVT_RPT2], "XRF123 C", 8);
        std::memcpy(&h[DSVT_RPT1], "XRF123 G", 8);
        std::memcpy(&h[DSVT_UR], "CQCQCQ  ", 8);
        std::memcpy(&h[DSVT_MY], "N0ABC   ", 8);
        header_crc(h.data());
        return h;
    };
    const auto send = [&](const Bytes &b) {
        reflector.send(b, "127.0.0.1", xrf_port);
        loop_pass(0);
    };
    std::vector<Bytes> got;
    const auto run_ms = [&](int ms) {
        for (int t = 0; t < ms; ++t) {
            FakeClock::advance_ms(1);
            loop_pass(0);
            for (Bytes b = gw->recv(0); !b.empty(); b = gw->recv(0)) got.push_back(b);
        }
    };
    send(header_of(0x21));
    for (uint8_t n = 0; n < 8; ++n) {
        send(dsvt_frame(DSVT_VOICE_LEN, FRAME_TYPE_VOICE, 0x21, 0x01, n));
        run_ms(20);
    }
    // 160 ms in, a bound of 100: a few frames played, the rest held.
    send(header_of(0x22));
    run_ms(300);
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0].size(), static_cast<size_t>(DSVT_HEADER_LEN));
    size_t i = 1;
    for (; i < got.size() && got[i][DSVT_STREAMID] == 0x21; ++i) {
        SCOPED_TRACE(i);
        const bool last = i + 1 < got.size() && got[i + 1][DSVT_STREAMID] == 0x22;
        EXPECT_EQ(got[i][DSVT_SEQ], (i - 1) | (last ? SEQ_END : 0));
        if (last) {
            EXPECT_EQ(0, std::memcmp(&got[i][DSVT_VOICE], AMBE_SILENCE, 9)) << "the end is ours";
        }
    }
    EXPECT_GE(i, 3u) << "frames had played before the new header";
    EXPECT_LE(i, 6u) << "what was held was not played";
    ASSERT_LT(i, got.size());
    EXPECT_EQ(got[i].size(), static_cast<size_t>(DSVT_HEADER_LEN));
    // The new stream, still without voice, is filled with silence in its place; nothing of the old one follows.
    for (++i; i < got.size(); ++i) EXPECT_EQ(got[i][DSVT_STREAMID], 0x22);
}
