// SPDX-License-Identifier: GPL-2.0-or-later
// Recording phrases from the air: an armed module's next transmission by an administrator
// becomes the phrase's file, trimmed, written whole or not at all, and is played back once.
#include <unistd.h>

#include <string>
#include <vector>

#include "core/config.h"
#include "core/dvtool.h"
#include "core/phrase_name.h"
#include <nlohmann/json.hpp>

#include "local_side.h"
#include "loop.h"
#include "reports/status_json.h"
#include "site/voice_record.h"
#include "voice_set.h"

namespace {

const char *ADMIN = "N0ADM   ";
const Bytes SILENT{0x9E, 0x8D, 0x32, 0x88, 0x26, 0x1A, 0x3F, 0x61, 0xE8};

// One frame of a transmission: silent, or word frame i (voice bytes unlike any other's).
struct Frame {
    bool silent;
    int i;
};
Bytes frame_voice(const Frame &f) { return f.silent ? SILENT : phrase_voice("word", f.i); }

// n silent frames, or n word frames numbered from first.
std::vector<Frame> silence(int n) { return std::vector<Frame>(static_cast<size_t>(n), Frame{true, 0}); }
std::vector<Frame> words(int first, int n) {
    std::vector<Frame> out;
    for (int i = 0; i < n; ++i) out.push_back({false, first + i});
    return out;
}
std::vector<Frame> operator+(std::vector<Frame> a, const std::vector<Frame> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Recording : public LocalSide {
protected:
    void SetUp() override {
        LocalSide::SetUp();
        if (HasFatalFailure()) return;
        configure([](config &c) { c.admin.insert(ADMIN); });
        dongle = std::make_unique<Udp>("127.0.0.4", 0);
        link = std::make_unique<Udp>("127.0.0.2", xrf_port);
        ASSERT_TRUE(dongle->ok() && link->ok());
        add_dongle("127.0.0.4", dongle->port(), "N0DGL", dongle_kind::xrf);
        set_link(1, "XRF001  ", "127.0.0.2", xrf_port, 'C', true);
    }

    void arm(const char *name, int idx = 1) {
        phrase_name n;
        ASSERT_EQ(parse_phrase_name(name, std::strlen(name), n), nullptr) << name;
        ASSERT_EQ(recording_arm(idx, n, nullptr), nullptr);
    }

    void feed(const Bytes &b) {
        gw->send(b, "127.0.0.1", rptr_port);
        loop_pass(0);
    }

    // A local transmission of those frames on module B; without end, its last frame never comes.
    void transmit(const std::vector<Frame> &frames, const char *my = ADMIN, bool end = true, uint8_t sid0 = 0x61,
                  const char *ur = "CQCQCQ  ") {
        DstrHeader h;
        h.my = my;
        h.ur = ur;
        h.sid[0] = sid0;
        feed(dstr_header(h));
        feed(dstr_header(h));  // the gateway may repeat a header
        for (size_t k = 0; k < frames.size(); ++k) {
            const bool last = end && k + 1 == frames.size();
            Bytes v = dstr_voice(h.sid, static_cast<uint8_t>((k % 21) | (last ? 0x40 : 0)));
            const Bytes voice = frame_voice(frames[k]);
            std::copy(voice.begin(), voice.end(), v.begin() + DSTR_VOICE);
            feed(v);
        }
    }

    // Stream frames (not keepalives) that reached a peer.
    static size_t stream_frames(Udp &peer) {
        size_t n = 0;
        for (const Bytes &b : peer.drain(50)) n += b.size() == DSVT_HEADER_LEN || b.size() == DSVT_VOICE_LEN;
        return n;
    }

    std::string file(const char *rel) const { return tmpdir + "/" + rel; }

    std::unique_ptr<Udp> dongle, link;
};

}  // namespace

// Leading and trailing silence go, the silence between words stays; the file is one stream
// renumbered from 0, and the kept take comes back on the module, to no link or dongle user.
TEST_F(Recording, AnAdministratorsTakeIsTrimmedKeptAndPlayedBack) {
    arm("voice/A");
    const auto recording = [] { return nlohmann::json::parse(status_json_text())["modules"][1]["recording"]; };
    EXPECT_EQ(recording()["name"], "voice/A") << "the status shows what is armed";
    EXPECT_EQ(recording()["until"], FakeClock::now + 60);
    const std::vector<Frame> take = silence(7) + words(0, 15) + silence(4) + words(15, 10) + silence(9);
    transmit(take);
    ASSERT_TRUE(log.has("Recording voice/A on mod B kept: 29 frames in " + file("voice/A.dat"))) << log.dump();
    EXPECT_EQ(recording(), nullptr) << "the take ended the arming";

    const std::vector<Bytes> r = dvtool_records_of(read_file(file("voice/A.dat")));
    ASSERT_EQ(r.size(), 30u);
    ASSERT_EQ(r[0].size(), 56u);
    EXPECT_EQ(field(r[0], DSVT_RPT2, 8), "TE1ST  B");
    EXPECT_EQ(field(r[0], DSVT_UR, 8), "CQCQCQ  ");
    EXPECT_EQ(field(r[0], DSVT_MY, 8), "TE1ST   ");
    EXPECT_EQ(field(r[0], DSVT_SFX, 4), "RPTR");
    EXPECT_TRUE(crc_ok(r[0]));
    const std::vector<Frame> kept = words(0, 15) + silence(4) + words(15, 10);
    for (size_t k = 0; k < kept.size(); ++k) {
        const Bytes &v = r[1 + k];
        ASSERT_EQ(v.size(), 27u);
        EXPECT_EQ(v[DSVT_SEQ], (k % 21) | (k + 1 == kept.size() ? 0x40 : 0)) << k;
        EXPECT_EQ(Bytes(v.begin() + DSVT_VOICE, v.begin() + DSVT_VOICE + 9), frame_voice(kept[k])) << k;
    }
    EXPECT_NE(access(file("voice/A.dat.tmp").c_str(), F_OK), 0) << "no temporary file left";

    std::vector<Bytes> got = play_collect(*gw, [&] { return log.has("finished sending echo to mod:[B]"); });
    ASSERT_EQ(got.size(), 1 + kept.size()) << log.dump();
    for (size_t k = 0; k < kept.size(); ++k)
        EXPECT_EQ(Bytes(got[1 + k].begin() + DSVT_VOICE, got[1 + k].begin() + DSVT_VOICE + 9), frame_voice(kept[k]));
    EXPECT_FALSE(log.has("sending ACK+text")) << "the playback answers in place of the acknowledgement";
    EXPECT_EQ(stream_frames(*dongle), 0u) << "no dongle user hears the take";
    EXPECT_EQ(stream_frames(*link), 0u) << "no link hears the take";

    // The arming ended with the take: the next transmission is an ordinary one.
    log.clear();
    transmit(words(0, 5), ADMIN, true, 0x62);
    settle_gateway();
    EXPECT_FALSE(log.has("Recording")) << log.dump();
    EXPECT_EQ(stream_frames(*link), 2u * 5u + 5u) << "relayed as usual: each header five times, then the voice";
}

// From the air: an administrator's YOUR call "      AR" arms module B for voice/A; that
// transmission is not the take, the next one is. Anyone else's arms nothing.
TEST_F(Recording, ArmedFromTheAirByAnAdministrator) {
    struct Case {
        const char *my;
        bool armed;
    } cases[] = {{"N0USR   ", false}, {ADMIN, true}};
    uint8_t sid0 = 0x40;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.my);
        log.clear();
        transmit(words(0, 12), c.my, true, sid0++, "      AR");
        settle_gateway();
        phrase_name n;
        int64_t until = 0;
        ASSERT_EQ(recording_armed(1, n, until), c.armed) << log.dump();
        EXPECT_FALSE(log.has("Recording voice/A on mod B from")) << "the arming transmission is no take\n" << log.dump();
        EXPECT_TRUE(log.has("finished sending ACK+text to mod:[B]")) << "acknowledged as usual\n" << log.dump();
        if (!c.armed) continue;
        EXPECT_TRUE(log.has("Recording voice/A armed on mod B for 60 s")) << log.dump();
        transmit(words(20, 8), ADMIN, true, sid0++);
        EXPECT_TRUE(log.has("Recording voice/A on mod B kept: 8 frames")) << log.dump();
        const std::vector<Bytes> r = dvtool_records_of(read_file(file("voice/A.dat")));
        ASSERT_EQ(r.size(), 9u);
        EXPECT_EQ(Bytes(r[1].begin() + DSVT_VOICE, r[1].begin() + DSVT_VOICE + 9), frame_voice({false, 20}));
    }
}

// What happens to an armed module's transmissions, and to the file already there.
TEST_F(Recording, WhatIsNotKept) {
    struct Case {
        const char *name;
        const char *my;
        std::vector<Frame> frames;
        bool end;
        int seconds_after;  // of clock after the transmission
        const char *line;   // the log's word on it
        bool still_armed;
    } cases[] = {
        {"not an administrator", "N0USR   ", words(0, 20), true, 0, nullptr, true},
        {"cut: its end never came", ADMIN, words(0, 20), false, 3,
         "Recording linked on mod B not kept: the transmission stopped without its end", false},
        {"nothing but silence", ADMIN, silence(30), true, 0, "Recording linked on mod B not kept: nothing but silence",
         false},
        {"the arming lapsed", ADMIN, {}, true, 61, "Recording linked on mod B expired", false},
    };
    uint8_t sid0 = 0x70;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(file("linked.dat"), "the old file");
        log.clear();
        arm("linked");
        if (!c.frames.empty()) transmit(c.frames, c.my, c.end, sid0++);
        if (c.seconds_after) {
            FakeClock::advance(c.seconds_after);
            pump(2);
        }
        settle_gateway();
        if (c.line) {
            EXPECT_TRUE(log.has(c.line)) << log.dump();
        }
        EXPECT_EQ(read_file(file("linked.dat")), "the old file") << log.dump();
        EXPECT_NE(access(file("linked.dat.tmp").c_str(), F_OK), 0);
        phrase_name n;
        int64_t until = 0;
        EXPECT_EQ(recording_armed(1, n, until), c.still_armed);
        recording_arm(1, n, nullptr);  // replaced by the next case's
    }
}

// At most 10 s are kept; the log says where it was cut.
TEST_F(Recording, LongerThanTenSecondsIsCut) {
    arm("voice/long_one");
    transmit(silence(3) + words(0, 520));
    EXPECT_EQ(log.count("Recording voice/long_one on mod B cut at 500 frames (10 s)"), 1) << log.dump();
    EXPECT_TRUE(log.has("Recording voice/long_one on mod B kept: 500 frames")) << log.dump();
    const std::vector<Bytes> r = dvtool_records_of(read_file(file("voice/long_one.dat")));
    ASSERT_EQ(r.size(), 501u);
    EXPECT_EQ(Bytes(r[500].begin() + DSVT_VOICE, r[500].begin() + DSVT_VOICE + 9), frame_voice({false, 499}));
}

// Names are checked before anything is armed: no other path can be reached.
TEST(PhraseName, OnlyLettersDigitsAndUnderscoreAfterAnOptionalVoice) {
    struct Case {
        const char *text;
        bool ok;
        const char *path;  // under /a
    } cases[] = {
        {"linked", true, "/a/linked.dat"},
        {"voice/A", true, "/a/voice/A.dat"},
        {"voice/already_linked", true, "/a/voice/already_linked.dat"},
        {"voice/45", true, "/a/voice/45.dat"},
        {"abcdefghijklmnopqrstuvwxyz012345", true, "/a/abcdefghijklmnopqrstuvwxyz012345.dat"},
        {"abcdefghijklmnopqrstuvwxyz0123456", false, nullptr},
        {"", false, nullptr},
        {"voice/", false, nullptr},
        {"../etc/passwd", false, nullptr},
        {"voice/../x", false, nullptr},
        {"voice/voice/A", false, nullptr},
        {"Voice/A", false, nullptr},
        {"a.dat", false, nullptr},
        {"a b", false, nullptr},
        {"/abs", false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        phrase_name n;
        const char *why = parse_phrase_name(c.text, std::strlen(c.text), n);
        EXPECT_EQ(why == nullptr, c.ok) << (why ? why : "");
        if (c.ok) {
            EXPECT_EQ(phrase_path("/a", n), c.path);
        }
    }
}
