// SPDX-License-Identifier: GPL-2.0-or-later
// The echo test: YOUR call "       E" records a local transmission, which comes back on its
// module in place of the acknowledgement, and goes to no link and no dongle user.
#include <string>
#include <vector>

#include "core/config.h"
#include "local_side.h"
#include "loop.h"
#include "site/announce.h"

namespace {

const char *ECHO_UR = "       E";

// Voice frame i of a transmission: its 12 voice and slow-data bytes all differ from every
// other frame's, so a lost, doubled or shifted frame shows.
Bytes echo_voice(const uint8_t sid[2], int i, bool last, int len = DSTR_VOICE_LEN) {
    Bytes b = dstr_voice(sid, static_cast<uint8_t>((i % 21) | (last ? 0x40 : 0)), len);
    const int at = len == DSTR_VOICE_LONG_LEN ? DSTR_VOICE_LONG : DSTR_VOICE;
    for (int k = 0; k < 12; ++k) b[at + k] = static_cast<uint8_t>(i * 12 + k + (i >> 8) * 7);
    return b;
}

Bytes payload_of(const Bytes &dstr) {
    const int at = dstr.size() == DSTR_VOICE_LONG_LEN ? DSTR_VOICE_LONG : DSTR_VOICE;
    return Bytes(dstr.begin() + at, dstr.begin() + at + 12);
}

// The acknowledgement's header for module m with the stream id sid, written out here.
Bytes ack_header_for(char m, const Bytes &sid) {
    Bytes h = dsvt_frame(DSVT_HEADER_LEN, 0x10, sid[0], sid[1], 0x80);
    h[DSVT_AUX] = 0x00;
    h[DSVT_AUX + 1] = 0x01;
    h[DSVT_AUX + 2] = 0x00;
    const std::string calls = std::string("TE1ST  ") + m + "TE1ST  GCQCQCQ  TE1ST  " + m + "RPTR";
    std::copy(calls.begin(), calls.end(), h.begin() + DSVT_RPT2);
    const uint16_t crc = crc_bitwise(&h[DSVT_FLAGS], 39);
    h[DSVT_CRC] = static_cast<uint8_t>(crc & 0xFF);
    h[DSVT_CRC + 1] = static_cast<uint8_t>(crc >> 8);
    return h;
}

class Echo : public LocalSide {
protected:
    void SetUp() override {
        LocalSide::SetUp();
        if (HasFatalFailure()) return;
        dongle = std::make_unique<Udp>("127.0.0.4", 0);
        link = std::make_unique<Udp>("127.0.0.2", xrf_port);
        ASSERT_TRUE(dongle->ok() && link->ok());
        add_dongle("127.0.0.4", dongle->port(), "N0DGL", dongle_kind::xrf);
        set_link(1, "XRF001  ", "127.0.0.2", xrf_port, 'C', true);
    }

    // One datagram from the gateway, served at once: long transmissions go in quickly.
    void feed(const Bytes &b) {
        gw->send(b, "127.0.0.1", rptr_port);
        loop_pass(0);
    }

    // A whole local transmission; returns its voice frames as sent.
    std::vector<Bytes> transmit(const std::string &ur, int frames, char module = 'B', uint8_t sid0 = 0x21) {
        DstrHeader h;
        h.ur = ur;
        h.module = module;
        h.sid[0] = sid0;
        h.sid[1] = 0x43;
        feed(dstr_header(h));
        std::vector<Bytes> voice;
        for (int i = 0; i < frames; ++i) {
            const bool last = i + 1 == frames;
            voice.push_back(echo_voice(h.sid, i, last, i % 5 == 4 || last ? DSTR_VOICE_LONG_LEN : DSTR_VOICE_LEN));
            feed(voice.back());
        }
        return voice;
    }

    // Stream frames (not the tick's keepalives) that reached a peer.
    static std::vector<Bytes> stream_frames(Udp &peer) {
        std::vector<Bytes> out;
        for (Bytes &b : peer.drain(50))
            if (b.size() == DSVT_HEADER_LEN || b.size() == DSVT_VOICE_LEN) out.push_back(std::move(b));
        return out;
    }

    // Checks that frames hold the echo of voice on module m: the acknowledgement's header,
    // then every recorded frame's bytes in order, counted 0 to 20, the last one end-marked.
    static void expect_echo(const std::vector<Bytes> &frames, char m, const std::vector<Bytes> &voice) {
        ASSERT_EQ(frames.size(), voice.size() + 1);
        const Bytes sid(frames[0].begin() + DSVT_STREAMID, frames[0].begin() + DSVT_STREAMID + 2);
        EXPECT_EQ(frames[0], ack_header_for(m, sid));
        for (size_t i = 0; i < voice.size(); ++i) {
            const bool last = i + 1 == voice.size();
            Bytes want = dsvt_frame(DSVT_VOICE_LEN, 0x20, sid[0], sid[1],
                                    static_cast<uint8_t>((i % 21) | (last ? 0x40 : 0)));
            want[DSVT_AUX] = 0x00;
            want[DSVT_AUX + 1] = 0x01;
            want[DSVT_AUX + 2] = 0x00;
            const Bytes p = payload_of(voice[i]);
            std::copy(p.begin(), p.end(), want.begin() + DSVT_VOICE);
            EXPECT_EQ(frames[1 + i], want) << "frame " << i;
        }
    }

    std::unique_ptr<Udp> dongle, link;
};

}  // namespace

TEST_F(Echo, ComesBackByteForByteOnItsModuleOnly) {
    const std::vector<Bytes> voice = transmit(ECHO_UR, 47);
    EXPECT_TRUE(log.has("Echo: recorded 47 frames from N0USR on mod B\n")) << log.dump();
    std::vector<Bytes> got = play_collect(*gw, [&] { return log.has("finished sending echo to mod:[B]\n"); });
    ASSERT_TRUE(log.has("finished sending echo to mod:[B]\n")) << log.dump();
    expect_echo(got, 'B', voice);
    EXPECT_FALSE(log.has("sending ACK+text")) << "the echo answers in place of the acknowledgement\n" << log.dump();
    EXPECT_TRUE(settle_gateway().empty()) << "nothing after the echo";
    EXPECT_TRUE(stream_frames(*dongle).empty()) << "no dongle user hears it";
    EXPECT_TRUE(stream_frames(*link).empty()) << "no link hears it";
}

// Only "       E" on a module A to C, with ECHO on, is recorded; anything else is an
// ordinary transmission: acknowledged, and relayed to the dongle user.
TEST_F(Echo, WhatIsEchoed) {
    struct Case {
        const char *name;
        const char *ur;
        char module;
        bool echo_on;
        bool echoed;
    } cases[] = {
        {"echo", ECHO_UR, 'A', true, true},
        {"echo off", ECHO_UR, 'A', false, false},
        {"not seven spaces", " XYZ12 E", 'A', true, false},
        {"no module", ECHO_UR, 'D', true, false},
    };
    uint8_t sid0 = 0x30;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        configure([&](config &cf) { cf.ECHO = c.echo_on; });
        const std::vector<Bytes> voice = transmit(c.ur, 6, c.module, sid0++);
        const std::vector<Bytes> got = settle_gateway();
        EXPECT_EQ(log.has("Echo: recorded 6 frames from N0USR on mod A\n"), c.echoed) << log.dump();
        if (c.echoed) {
            expect_echo(got, c.module, voice);
            EXPECT_TRUE(stream_frames(*dongle).empty());
            continue;
        }
        EXPECT_FALSE(log.has("finished sending echo")) << log.dump();
        const bool acked = c.module != 'D';
        EXPECT_EQ(log.has(std::string("finished sending ACK+text to mod:[") + c.module + "]"), acked) << log.dump();
        EXPECT_EQ(got.size(), acked ? 11u : 0u);
        EXPECT_EQ(stream_frames(*dongle).size(), 5u + voice.size()) << "relayed as usual";
    }
}

// At most 60 s are recorded: the rest is cut, the log says so, and the playback ends with
// the last frame kept, end-marked.
TEST_F(Echo, LongerThanSixtySecondsIsCut) {
    std::vector<Bytes> voice = transmit(ECHO_UR, 3010);
    EXPECT_EQ(log.count("Echo: recording from N0USR on mod B cut at 3000 frames (60 s)\n"), 1) << log.dump();
    EXPECT_TRUE(log.has("Echo: recorded 3000 frames from N0USR on mod B\n")) << log.dump();
    std::vector<Bytes> got = play_collect(*gw, [&] { return log.has("finished sending echo to mod:[B]\n"); });
    voice.resize(3000);
    expect_echo(got, 'B', voice);
}

// An echo waits for the transmissions asked for its module before it, and each goes out whole.
TEST_F(Echo, TakesItsTurnWithTheModulesOtherTransmissions) {
    configure([&](config &c) { c.ANNOUNCE = true; });
    std::vector<Bytes> file{dsvt_frame(DSVT_HEADER_LEN, 0x10, 0, 0, 0x80)};
    for (int i = 0; i < 30; ++i) file.push_back(dsvt_frame(DSVT_VOICE_LEN, 0x20, 0, 0, static_cast<uint8_t>(i % 21)));
    std::string dv = "DVTOOL" + std::string(4, '\0');
    for (const Bytes &r : file) {
        dv += static_cast<char>(r.size());
        dv += '\0';
        dv.append(r.begin(), r.end());
    }
    write_file(tmpdir + "/id.dat", dv);
    audio_notify(announcement_of('B', announce_file::id, "X"));
    const std::vector<Bytes> voice = transmit(ECHO_UR, 10);
    std::vector<Bytes> got = play_collect(*gw, [&] { return log.has("finished sending echo to mod:[B]\n"); });
    ASSERT_EQ(got.size(), 31u + 11u) << log.dump();
    EXPECT_EQ(field(got[0], DSVT_MY, 8), "TE1ST   ") << "the announcement first, whole";
    expect_echo(std::vector<Bytes>(got.begin() + 31, got.end()), 'B', voice);
}

// A recording whose end never came is dropped by the module's next transmission, which gets
// its acknowledgement as usual.
TEST_F(Echo, NextTransmissionDropsAnUnfinishedRecording) {
    DstrHeader h;
    h.ur = ECHO_UR;
    feed(dstr_header(h));
    for (int i = 0; i < 3; ++i) feed(echo_voice(h.sid, i, false));
    transmit("CQCQCQ  ", 4, 'B', 0x55);
    feed(echo_voice(h.sid, 3, true));  // the lost end turns up late
    const std::vector<Bytes> got = settle_gateway();
    EXPECT_FALSE(log.has("Echo:")) << log.dump();
    EXPECT_TRUE(log.has("finished sending ACK+text to mod:[B]")) << log.dump();
    EXPECT_EQ(got.size(), 11u);
}

TEST(EchoKey, OnUnlessTheConfigurationSaysN) {
    const std::string dir = make_temp_dir("talvex_echo_key");
    ASSERT_FALSE(dir.empty());
    struct Case {
        const char *value;  // "-": no ECHO line
        bool read;          // false: the configuration is refused
        bool on;
    } cases[] = {{"-", true, true}, {"Y", true, true}, {"N", true, false}, {"no", false, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        engine_fresh();
        LogCapture log;
        write_file(dir + "/talvex.cfg", config_text({{"ECHO", c.value}}, dir, 30001, 20001, 18997, 40000));
        ASSERT_EQ(read_config((dir + "/talvex.cfg").c_str()), c.read) << log.dump();
        if (!c.read) {
            EXPECT_TRUE(log.has(std::string("ECHO value [") + c.value + "] on line ")) << log.dump();
            continue;
        }
        EXPECT_EQ(cfg().ECHO, c.on);
        if (std::string(c.value) != "-") {
            EXPECT_TRUE(log.has(std::string("ECHO=[") + c.value[0] + "]\n")) << log.dump();
        }
    }
    remove_temp_dir(dir);
}
