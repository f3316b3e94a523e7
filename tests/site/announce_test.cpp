// SPDX-License-Identifier: GPL-2.0-or-later
// Voice announcements: DVTOOL playback into a fake local gateway, the header
// rewrite, the slow-data text, stream ids, bad files and the stop on keep_running.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "core/frames.h"
#include "core/net.h"
#include "fixture.h"
#include "frame_helpers.h"
#include "loop.h"
#include "site/announce.h"
#include "site/rptr_ack.h"
#include "site/transmission.h"
#include "voice_set.h"

namespace {

using Ms = std::chrono::milliseconds;
const unsigned char SYNC[3] = {0x55, 0x2D, 0x16};
const unsigned char FILL[3] = {0x66, 0x66, 0x66};

// A recorded header: distinctive flags, aux and callsigns that playback must replace or keep.
Bytes rec_header(unsigned char tag) {
    Bytes h = dsvt_frame(DSVT_HEADER_LEN, 0x10, 0x99, 0x98, 0x80);
    h[DSVT_AUX] = 0x04;
    h[DSVT_AUX + 1] = 0x05;
    h[DSVT_AUX + 2] = 0x06;
    h[DSVT_FLAGS] = tag;
    h[DSVT_FLAGS + 1] = 0x02;
    h[DSVT_FLAGS + 2] = 0x03;
    std::memcpy(&h[DSVT_RPT2], "OLDRPT2XOLDRPT1YOLDURCALOLDMYCALSFX!", 36);
    h[DSVT_CRC] = 0xDE;
    h[DSVT_CRC + 1] = 0xAD;
    return h;
}

// A recorded voice frame; voice[0] carries the file's tag, voice[1] the frame number.
Bytes rec_voice(unsigned char tag, int i, const unsigned char slow[3]) {
    Bytes v = dsvt_frame(DSVT_VOICE_LEN, 0x20, 0x99, 0x98, static_cast<unsigned char>(i));
    v[DSVT_AUX] = 0x04;
    v[DSVT_AUX + 1] = 0x05;
    v[DSVT_AUX + 2] = 0x06;
    v[DSVT_VOICE] = tag;
    v[DSVT_VOICE + 1] = static_cast<unsigned char>(i);
    for (int k = 2; k < 9; ++k) v[DSVT_VOICE + k] = static_cast<unsigned char>(0xC0 + k);
    std::memcpy(&v[DSVT_SLOW_DATA], slow, 3);
    return v;
}

// One header and n voice frames; the sync pattern in the frames listed.
std::vector<Bytes> stream(unsigned char tag, int n, std::initializer_list<int> sync = {0}) {
    std::vector<Bytes> r{rec_header(tag)};
    for (int i = 0; i < n; ++i) {
        bool s = false;
        for (int k : sync) s = s || k == i;
        r.push_back(rec_voice(tag, i, s ? SYNC : FILL));
    }
    return r;
}

// The 20-character text carried by the slow data of the given triples (sync frames skipped).
std::string decode_text(const std::vector<const unsigned char *> &slows) {
    std::string text(20, '?');
    std::vector<const unsigned char *> data;
    for (const unsigned char *s : slows)
        if (std::memcmp(s, SYNC, 3) != 0) data.push_back(s);
    for (size_t i = 0; i + 1 < data.size() && i < 8; i += 2) {
        unsigned char a[3], b[3];
        for (int k = 0; k < 3; ++k) {
            a[k] = data[i][k] ^ SLOW_SCRAMBLE[k];
            b[k] = data[i + 1][k] ^ SLOW_SCRAMBLE[k];
        }
        if (a[0] != 0x40 + i / 2) return "bad block header " + std::to_string(a[0]);
        const size_t at = 5 * (i / 2);
        text[at] = static_cast<char>(a[1]);
        text[at + 1] = static_cast<char>(a[2]);
        for (int k = 0; k < 3; ++k) text[at + 2 + k] = static_cast<char>(b[k]);
    }
    return text;
}

class Announce : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        FakeClock::install(wall_now());
        configure([&](config &c) { c.ANNOUNCE = true; });
        configure([&](config &c) { c.DELAY_BETWEEN = 2; });
    }
    std::vector<Bytes> collect(Udp &g2, const std::function<bool()> &done, int max_ms = 120000) {
        return play_collect(g2, done, max_ms);
    }
    std::string path(const std::string &name) const { return tmpdir + "/" + name; }
    void put(const std::string &name, const std::vector<Bytes> &records) const { write_file(path(name), dvtool_file(records)); }
    // A file of any name played as an announcement with the text "X".
    static void play_file(char module, const char *file) {
        transmission t;
        t.kind = transmission_kind::announcement;
        t.module = module;
        t.file_name = file;
        t.has_text = true;
        std::memcpy(t.text, "X                   ", 20);
        EXPECT_TRUE(transmission_queue(std::move(t)));
    }
    bool finished(char m, int n = 1) const {
        return log.count(std::string("finished sending File to mod:[") + m + "]") >= n;
    }
};

}  // namespace

TEST_F(Announce, LinkedPlaysWithRewrittenHeaderAndText) {
    Udp g2("127.0.0.1", g2_port);
    ASSERT_TRUE(g2.ok());
    // Sync in frames 0 and 4: the text skips them and goes on in the next frames.
    put("linked.dat", stream(1, 12, {0, 4}));

    configure([&](config &c) { c.ANNOUNCE = false; });
    audio_notify(announcement_of('A', announce_file::linked, "NOT PLAYED"));
    configure([&](config &c) { c.ANNOUNCE = true; });
    audio_notify(announcement_of('B', announce_file::linked, "LINKED XRF001 C"));

    std::vector<Bytes> got = collect(g2, [&] { return finished('B'); });
    ASSERT_TRUE(finished('B')) << log.dump();
    EXPECT_TRUE(log.has("sending File:[" + path("linked.dat") + "], mod:[B], RADIO_ID=[LINKED XRF001 C     ]"))
        << log.dump();
    EXPECT_FALSE(log.has("mod:[A]")) << "ANNOUNCE off: nothing at all\n" << log.dump();
    ASSERT_EQ(got.size(), 13u);
    EXPECT_EQ(port_of(g2.last_from), rptr_port) << "sent on rptr_sock";

    const Bytes &h = got[0];
    const Bytes rec = rec_header(1);
    ASSERT_EQ(h.size(), 56u);
    EXPECT_EQ(Bytes(h.begin(), h.begin() + 12), Bytes(rec.begin(), rec.begin() + 12)) << "magic, type, aux kept";
    EXPECT_EQ(h[DSVT_SEQ], 0x80);
    EXPECT_EQ(Bytes(h.begin() + DSVT_FLAGS, h.begin() + DSVT_FLAGS + 3), (Bytes{1, 2, 3})) << "flags kept";
    EXPECT_EQ(field(h, DSVT_RPT2, 8), "TE1ST  B");
    EXPECT_EQ(field(h, DSVT_RPT1, 8), "TE1ST  G");
    EXPECT_EQ(field(h, DSVT_UR, 8), "CQCQCQ  ");
    EXPECT_EQ(field(h, DSVT_MY, 8), "TE1ST   ");
    EXPECT_EQ(field(h, DSVT_SFX, 4), "RPTR");
    const uint16_t crc = crc_bitwise(&h[DSVT_FLAGS], 39);
    EXPECT_EQ(h[DSVT_CRC] | h[DSVT_CRC + 1] << 8, crc) << "checksum recomputed after the rewrite";

    std::vector<const unsigned char *> slows;
    for (int i = 0; i < 12; ++i) {
        const Bytes &v = got[1 + i];
        ASSERT_EQ(v.size(), 27u);
        Bytes want = rec_voice(1, i, (i == 0 || i == 4) ? SYNC : FILL);
        EXPECT_EQ(v[DSVT_STREAMID], h[DSVT_STREAMID]);
        EXPECT_EQ(v[DSVT_STREAMID + 1], h[DSVT_STREAMID + 1]);
        want[DSVT_STREAMID] = h[DSVT_STREAMID];
        want[DSVT_STREAMID + 1] = h[DSVT_STREAMID + 1];
        EXPECT_EQ(Bytes(v.begin(), v.begin() + DSVT_SLOW_DATA), Bytes(want.begin(), want.begin() + DSVT_SLOW_DATA))
            << "frame " << i << ": only streamID and slow_data change";
        slows.push_back(&v[DSVT_SLOW_DATA]);
    }
    EXPECT_EQ(Bytes(slows[0], slows[0] + 3), Bytes(SYNC, SYNC + 3)) << "sync untouched";
    EXPECT_EQ(Bytes(slows[4], slows[4] + 3), Bytes(SYNC, SYNC + 3)) << "sync untouched";
    // Text frames 1 to 8 in the non-sync frames 1,2,3,5,6,7,8,9, then the empty triple.
    const int text_frames[8] = {1, 2, 3, 5, 6, 7, 8, 9};
    for (int k = 1; k <= 8; ++k) {
        unsigned char want[3];
        slow_text_triple("LINKED XRF001 C     ", k, want);
        EXPECT_EQ(Bytes(slows[text_frames[k - 1]], slows[text_frames[k - 1]] + 3), Bytes(want, want + 3))
            << "text frame " << k;
    }
    EXPECT_EQ(decode_text(slows), "LINKED XRF001 C     ");
    for (int i : {10, 11}) EXPECT_EQ(Bytes(slows[i], slows[i] + 3), (Bytes{0x70, 0x4F, 0x93})) << "frame " << i;
}

// Several announcements at once: the file each names and the text each shows.
TEST_F(Announce, AnnouncementTextsAndFileNames) {
    struct Case {
        const char *request;  // for the messages
        char module;
        announce_file f;
        const char *text_in;
        const char *file;
        const char *text;  // nullptr: the recorded slow data goes out unchanged
    } cases[] = {
        {"linked", 'B', announce_file::linked, "LINKED XRF001 C", "linked.dat", "LINKED XRF001 C     "},
        // a five-character OWNER: its filling spaces stay in the text
        {"id", 'A', announce_file::id, "TE1ST    NOT LINKED", "id.dat", "TE1ST    NOT LINKED "},
        {"unlinked", 'C', announce_file::unlinked, "unlinked timeout", "unlinked.dat", "UNLINKED TIMEOUT    "},
        {"failed", 'A', announce_file::failed_linked, "FAILED TO LINK AND MORE", "failed_linked.dat",
         "FAILED TO LINK AND M"},
        {"already linked", 'B', announce_file::already_linked, "", "already_linked.dat", "                    "},
        {"already unlinked", 'B', announce_file::already_unlinked, nullptr, "already_unlinked.dat", nullptr},
    };
    const int n = static_cast<int>(sizeof cases / sizeof cases[0]);
    Udp g2("127.0.0.1", g2_port);
    for (int i = 0; i < n; ++i) put(cases[i].file, stream(static_cast<unsigned char>(10 + i), 10));
    for (const Case &c : cases) audio_notify(announcement_of(c.module, c.f, c.text_in));

    std::vector<Bytes> got = collect(g2, [&] { return log.count("finished sending File") >= n; });
    ASSERT_EQ(log.count("finished sending File"), n) << log.dump();
    ASSERT_EQ(got.size(), static_cast<size_t>(11 * n));

    for (int i = 0; i < n; ++i) {
        const Case &c = cases[i];
        const unsigned char tag = static_cast<unsigned char>(10 + i);
        const std::string text = c.text ? c.text : "                    ";
        EXPECT_TRUE(log.has("sending File:[" + path(c.file) + "], mod:[" + c.module + "], RADIO_ID=[" + text + "]"))
            << c.request << "\n" << log.dump();
        const Bytes *hdr = nullptr;
        std::vector<const unsigned char *> slows;
        for (const Bytes &f : got) {
            if (f.size() == 56 && f[DSVT_FLAGS] == tag) hdr = &f;
            if (f.size() == 27 && f[DSVT_VOICE] == tag) slows.push_back(&f[DSVT_SLOW_DATA]);
        }
        ASSERT_NE(hdr, nullptr) << c.request;
        ASSERT_EQ(slows.size(), 10u) << c.request;
        EXPECT_EQ(field(*hdr, DSVT_RPT2, 8), std::string("TE1ST  ") + c.module) << c.request;
        if (c.text) {
            EXPECT_EQ(decode_text(slows), c.text) << c.request;
            EXPECT_EQ(Bytes(slows[9], slows[9] + 3), (Bytes{0x70, 0x4F, 0x93})) << c.request;
        } else {
            for (size_t k = 1; k < slows.size(); ++k)
                EXPECT_EQ(Bytes(slows[k], slows[k] + 3), Bytes(FILL, FILL + 3)) << c.request << " frame " << k;
        }
    }
}

// One module's air carries one stream at a time: announcements and acknowledgements asked for
// it go out whole, one after the other, in the order asked; other modules play meanwhile. A
// module takes no more than TRANSMISSION_QUEUE_MAX of them at once.
TEST_F(Announce, OneModuleTakesTurnsOtherModulesPlayAlongside) {
    Udp g2("127.0.0.1", g2_port);
    put("id.dat", stream(1, 10));
    put("linked.dat", stream(2, 10));
    put("unlinked.dat", stream(3, 10));
    // Asked in this order: B id, B acknowledgement, C linked, B linked, B unlinked (the fifth
    // on B while four are running or waiting: refused).
    audio_notify(announcement_of('B', announce_file::id, "TE1ST NOT LINKED"));
    queue_ack(1);
    audio_notify(announcement_of('C', announce_file::linked));
    audio_notify(announcement_of('B', announce_file::linked));
    audio_notify(announcement_of('B', announce_file::unlinked));
    audio_notify(announcement_of('B', announce_file::unlinked));
    EXPECT_EQ(log.count("Too many transmissions waiting for mod B, B_unlinked.dat not played"), 1) << log.dump();

    const std::vector<Bytes> got = collect(g2, [&] { return finished('B', 3) && finished('C'); });
    ASSERT_TRUE(finished('B', 3) && finished('C')) << log.dump();

    // Streams per module in the order their frames arrived; the ack carries no file tag.
    struct Seen {
        std::string sid;
        std::string what;
        size_t frames;
        size_t first, last;  // arrival positions
    };
    std::map<char, std::vector<Seen>> air;
    for (size_t i = 0; i < got.size(); ++i) {
        const Bytes &f = got[i];
        const std::string sid = field(f, DSVT_STREAMID, 2);
        if (f.size() == DSVT_HEADER_LEN) {
            const char m = static_cast<char>(f[DSVT_RPT2 + 7]);
            const std::string what = f[DSVT_SFX] == 'R' && f[DSVT_FLAGS] == 0 ? "ack" : std::to_string(f[DSVT_FLAGS]);
            air[m].push_back({sid, what, 1, i, i});
            continue;
        }
        for (auto &kv : air)
            for (Seen &s : kv.second)
                if (s.sid == sid) {
                    ++s.frames;
                    s.last = i;
                }
    }
    ASSERT_EQ(air['B'].size(), 4u) << log.dump();
    EXPECT_EQ(air['B'][0].what, "1");
    EXPECT_EQ(air['B'][1].what, "ack");
    EXPECT_EQ(air['B'][2].what, "2");
    EXPECT_EQ(air['B'][3].what, "3");
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(air['B'][k].frames, 11u) << "stream " << k << " whole";
        if (k > 0) {
            EXPECT_LT(air['B'][k - 1].last, air['B'][k].first) << "stream " << k << " after the one before";
        }
    }
    ASSERT_EQ(air['C'].size(), 1u);
    EXPECT_EQ(air['C'][0].frames, 11u);
    EXPECT_LT(air['C'][0].first, air['B'][1].first) << "C does not wait for B's queue";
}

TEST_F(Announce, TwoHeadersAreTwoStreamsAndTheTextGoesOn) {
    Udp g2("127.0.0.1", g2_port);
    std::vector<Bytes> recs{rec_voice(7, 99, FILL)};  // before any header
    for (const Bytes &r : stream(7, 3)) recs.push_back(r);
    for (const Bytes &r : stream(7, 8)) recs.push_back(r);
    put("linked.dat", recs);
    audio_notify(announcement_of('C', announce_file::linked, "ABCDEFGHIJKLMNOPQRST"));

    std::vector<Bytes> got = collect(g2, [&] { return finished('C'); });
    ASSERT_TRUE(finished('C')) << log.dump();
    ASSERT_EQ(got.size(), recs.size());
    EXPECT_EQ(got[0][DSVT_STREAMID], 0);
    EXPECT_EQ(got[0][DSVT_STREAMID + 1], 0) << "a voice record before any header keeps streamID 0,0";
    const Bytes &h1 = got[1], &h2 = got[5];
    ASSERT_EQ(h1.size(), 56u);
    ASSERT_EQ(h2.size(), 56u);
    EXPECT_FALSE(h1[DSVT_STREAMID] == h2[DSVT_STREAMID] && h1[DSVT_STREAMID + 1] == h2[DSVT_STREAMID + 1])
        << "each header starts a new stream id";
    for (size_t i = 2; i < 5; ++i) EXPECT_TRUE(std::equal(h1.begin() + 12, h1.begin() + 14, got[i].begin() + 12));
    for (size_t i = 6; i < got.size(); ++i) EXPECT_TRUE(std::equal(h2.begin() + 12, h2.begin() + 14, got[i].begin() + 12));

    // The text runs on over both streams: frames 1..8 go to the non-sync voice frames in order.
    std::vector<const unsigned char *> slows;
    for (const Bytes &f : got)
        if (f.size() == 27) slows.push_back(&f[DSVT_SLOW_DATA]);
    EXPECT_EQ(decode_text(slows), "ABCDEFGHIJKLMNOPQRST");
    unsigned char t3[3];
    slow_text_triple("ABCDEFGHIJKLMNOPQRST", 4, t3);
    EXPECT_EQ(Bytes(&got[6][DSVT_SLOW_DATA], &got[6][DSVT_SLOW_DATA] + 3), Bytes(SYNC, SYNC + 3));
    EXPECT_EQ(Bytes(&got[7][DSVT_SLOW_DATA], &got[7][DSVT_SLOW_DATA] + 3), Bytes(t3, t3 + 3))
        << "second stream's first text frame is the file's fourth";
}

TEST_F(Announce, BadFilesAndRequestsEndWithTheirMessage) {
    auto with = [](std::vector<Bytes> r, const std::function<void(std::vector<Bytes> &)> &f) {
        f(r);
        return r;
    };
    struct Case {
        const char *request;
        const char *file;
        std::string content;  // empty: no file
        std::string message;  // "" when the file simply ends; %P stands for the path
        int sent;
        bool finishes;
    } cases[] = {
        {"A_missing.dat_X", "missing.dat", "", "Failed to open file %P for reading", 0, false},
        {"A_short.dat_X", "short.dat", "DVTOO", "Cant read first 10 bytes from %P", 0, false},
        {"A_nokey.dat_X", "nokey.dat", "DVTOAL" + dvtool_file(stream(21, 2)).substr(6), "DVTOOL keyword not found in %P", 0,
         false},
        {"A_badlen.dat_X", "badlen.dat", dvtool_file(stream(22, 2)) + std::string("\x28\x00", 2) + std::string(40, 'x'),
         "Not 56-byte and not 27-byte in %P", 3, true},
        {"A_notdsvt.dat_X", "notdsvt.dat",
         dvtool_file(with(stream(23, 3), [](std::vector<Bytes> &r) { r[2][3] = 'X'; })), "DVST not found in %P", 2, true},
        {"A_notvoice.dat_X", "notvoice.dat",
         dvtool_file(with(stream(24, 3), [](std::vector<Bytes> &r) { r[1][DSVT_STREAM_KIND] = 0x21; })),
         "Not Voice type in %P", 1, true},
        {"A_badtype.dat_X", "badtype.dat",
         dvtool_file(with(stream(25, 3), [](std::vector<Bytes> &r) { r[3][DSVT_FRAME_TYPE] = 0x30; })),
         "Not a valid record type in %P", 3, true},
        // a last record cut short is skipped; a lone byte is no length word
        {"A_cut.dat_X", "cut.dat", dvtool_file(stream(26, 2)) + std::string("\x1b\x00", 2) + std::string(10, 'D'), "", 3,
         true},
        {"A_cutlen.dat_X", "cutlen.dat", dvtool_file(stream(27, 2)) + std::string("\x1b", 1), "", 3, true},
        {"A_norecords.dat_X", "norecords.dat", dvtool_file({}), "", 0, true},
        {"D_linked.dat_X", "linked.dat", "", "Invalid module D in D_linked.dat", 0, false},
    };
    Udp g2("127.0.0.1", g2_port);
    int finishing = 0;
    int i = 0;
    for (Case &c : cases) {
        if (!c.content.empty()) write_file(path(c.file), c.content);
        const size_t p = c.message.find("%P");
        if (p != std::string::npos) c.message.replace(p, 2, path(c.file));
        finishing += c.finishes ? 1 : 0;
        // The file cases spread over the three modules, which play them side by side.
        if (c.request[0] == 'A')
            play_file("ABC"[i++ % 3], c.file);
        else
            audio_notify(announcement_of(c.request[0], announce_file::linked, "X"));
    }
    auto all_ended = [&] {
        for (const Case &c : cases)
            if (!c.message.empty() && !log.has(c.message)) return false;
        return log.count("finished sending File to mod:[") >= finishing;
    };
    std::vector<Bytes> got = collect(g2, all_ended);
    ASSERT_TRUE(all_ended()) << log.dump();
    EXPECT_EQ(log.count("finished sending File to mod:["), finishing) << log.dump();

    size_t total = 0;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case &c = cases[i];
        if (!c.message.empty()) {
            EXPECT_EQ(log.count(c.message), 1) << c.request;
        }
        total += static_cast<size_t>(c.sent);
        if (c.sent == 0) continue;
        const unsigned char tag = static_cast<unsigned char>(c.content.size() > 10 ? c.content[10 + 2 + DSVT_FLAGS] : 0);
        int n = 0;
        for (const Bytes &f : got)
            if ((f.size() == 56 && f[DSVT_FLAGS] == tag) || (f.size() == 27 && f[DSVT_VOICE] == tag)) ++n;
        EXPECT_EQ(n, c.sent) << c.request << ": the frames before the fault stay sent";
    }
    EXPECT_EQ(got.size(), total);
}

TEST_F(Announce, ClearingKeepRunningStopsThePlayback) {
    Udp g2("127.0.0.1", g2_port);
    configure([&](config &c) { c.DELAY_BETWEEN = 5; });
    put("linked.dat", stream(3, 300));
    audio_notify(announcement_of('A', announce_file::linked));
    size_t got = 0;
    ASSERT_TRUE(play_until([&] {
        for (Bytes b = g2.recv(0); !b.empty(); b = g2.recv(0)) ++got;
        return got >= 5;
    })) << log.dump();
    E().keep_running.store(false);
    log.clear();
    EXPECT_FALSE(play_until([&] { return !log.lines().empty() || !g2.recv(0).empty(); }, 5000)) << log.dump();
    EXPECT_TRUE(g2.drain(50).empty()) << "nothing after the stop";
}

// The engine owns its transmissions: one replaced by a fresh engine takes its queued and
// playing transmissions with it, and nothing of them reaches the air or the log afterwards.
TEST_F(Announce, ReplacedEngineTakesItsTransmissionsAlong) {
    Udp g2("127.0.0.1", g2_port);
    put("id.dat", stream(4, 20));
    audio_notify(announcement_of('B', announce_file::id, "TE1ST NOT LINKED"));
    audio_notify(announcement_of('B', announce_file::id, "TE1ST NOT LINKED"));
    queue_ack(2);
    ASSERT_FALSE(collect(g2, [&] { return log.has("sending File"); }).empty()) << log.dump();
    const int socks[3] = {link_sock(link_proto::xrf, 0), link_sock(link_proto::ref, 0), E().rptr_sock};
    engine_fresh();
    for (int s : socks) close(s);
    log.clear();
    std::vector<Bytes> after = collect(g2, [] { return false; }, 10000);
    EXPECT_TRUE(after.empty());
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// The tick's link time-out is announced on the air, here with the example file.
TEST_F(Announce, LinkTimeoutPlaysTheExampleUnlinkedFile) {
    Udp g2("127.0.0.1", g2_port);
    write_file(path("unlinked.dat"), read_file(TALVEX_SOURCE_DIR "/examples/announce/unlinked.dat"));
    set_link(1, "XRF001  ", "127.0.0.2", xrf_port, 'C', true);
    L().modules[1].link.countdown = 0;
    E().last_tick_ms = static_cast<int64_t>(0) * 1000;
    pump(1);
    EXPECT_TRUE(log.has("Unlinked from [XRF001  ] mod C")) << log.dump();

    std::vector<Bytes> got = collect(g2, [&] { return finished('B'); });
    ASSERT_TRUE(finished('B')) << log.dump();
    EXPECT_TRUE(log.has("sending File:[" + path("unlinked.dat") + "], mod:[B], RADIO_ID=[UNLINKED TIMEOUT    ]"));
    ASSERT_EQ(got.size(), 31u);
    EXPECT_EQ(field(got[0], DSVT_RPT2, 8), "TE1ST  B");
    std::vector<const unsigned char *> slows;
    for (size_t i = 1; i < got.size(); ++i) slows.push_back(&got[i][DSVT_SLOW_DATA]);
    EXPECT_EQ(decode_text(slows), "UNLINKED TIMEOUT    ");
    EXPECT_EQ(got.back()[DSVT_SEQ] & 0x40, 0x40) << "the file's end mark";
}

// Every frame leaves at its time: DELAY_BEFORE after a transmission's turn comes, then one
// every DELAY_BETWEEN; the next on the same module gets its turn when the one before ends,
// while another module plays on its own time.
TEST_F(Announce, FramesLeaveAtTheirTimes) {
    Udp g2("127.0.0.1", g2_port);
    configure([&](config &cf) { cf.DELAY_BEFORE = 1; });
    configure([&](config &cf) { cf.DELAY_BETWEEN = 7; });  // off the fixture's 10 ms steps: a frame is sent only when the loop is woken for it
    put("id.dat", stream(5, 4));
    const int64_t t0 = clock_ms();
    queue_ack(1);
    audio_notify(announcement_of('B', announce_file::id, "X"));
    audio_notify(announcement_of('C', announce_file::id));

    std::map<char, std::vector<int64_t>> at;  // module -> send times after t0
    std::map<std::string, char> module_of;    // stream id -> module
    play_until([&] {
        for (Bytes f = g2.recv(0); !f.empty(); f = g2.recv(0)) {
            const std::string sid = field(f, DSVT_STREAMID, 2);
            if (f.size() == DSVT_HEADER_LEN) module_of[sid] = static_cast<char>(f[DSVT_RPT2 + 7]);
            at[module_of[sid]].push_back(clock_ms() - t0);
        }
        return finished('B') && finished('C');
    });
    ASSERT_TRUE(finished('B') && finished('C')) << log.dump();

    std::vector<int64_t> want_b, want_c;
    for (int k = 0; k < 11; ++k) want_b.push_back(1000 + 7 * k);  // the acknowledgement
    // The announcement's turn comes as the acknowledgement's last frame leaves.
    for (int k = 0; k < 5; ++k) want_b.push_back(1070 + 1000 + 7 * k);
    for (int k = 0; k < 5; ++k) want_c.push_back(1000 + 7 * k);
    EXPECT_EQ(at['B'], want_b);
    EXPECT_EQ(at['C'], want_c);
}
