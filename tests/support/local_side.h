// SPDX-License-Identifier: GPL-2.0-or-later
// Test support for the local repeater side: DSTR frames as the local gateway
// sends them, a fake gateway, and checks of the DSVT frames the engine relays.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "frame_helpers.h"
#include "core/clock.h"
#include "core/frames.h"

struct DstrHeader {
    uint8_t sid[2] = {0x12, 0x34};
    char module = 'B';                // eighth character of rpt1
    std::string rpt2 = "TE1ST  G";
    std::string ur = "CQCQCQ  ";
    std::string my = "N0USR   ";
    std::string sfx = "ID51";
    uint8_t flags[3] = {0x00, 0x00, 0x00};
    uint8_t type = 0x30;
    uint8_t cntr[2] = {0x01, 0x02};
};

inline void put_field(Bytes &b, int off, const std::string &s, size_t n) {
    for (size_t i = 0; i < n; ++i) b[off + i] = i < s.size() ? static_cast<uint8_t>(s[i]) : ' ';
}

inline Bytes dstr_header(const DstrHeader &h) {
    Bytes b(DSTR_HEADER_LEN, 0);
    std::memcpy(b.data(), "DSTR", 4);
    b[DSTR_CNTR] = h.cntr[0];
    b[DSTR_CNTR + 1] = h.cntr[1];
    b[6] = 0x73;
    b[7] = 0x12;
    b[8] = 0x00;
    b[DSTR_TYPE] = h.type;
    b[DSTR_STREAM_KIND] = 0x20;
    b[DSTR_AUX] = 0x00;
    b[DSTR_AUX + 1] = 0x01;
    b[DSTR_AUX + 2] = 0x02;
    b[DSTR_STREAMID] = h.sid[0];
    b[DSTR_STREAMID + 1] = h.sid[1];
    b[DSTR_SEQ] = 0x80;
    for (int i = 0; i < 3; ++i) b[DSTR_FLAGS + i] = h.flags[i];
    put_field(b, DSTR_RPT2, h.rpt2, 8);
    put_field(b, DSTR_RPT1, std::string("TE1ST  ") + h.module, 8);
    put_field(b, DSTR_UR, h.ur, 8);
    put_field(b, DSTR_MY, h.my, 8);
    put_field(b, DSTR_SFX, h.sfx, 4);
    b[DSTR_CRC] = 0xDE;  // deliberately wrong: only rewritten headers get a fresh checksum
    b[DSTR_CRC + 1] = 0xAD;
    return b;
}

// A voice frame of 29 or 32 bytes; every payload byte differs so a shift shows.
inline Bytes dstr_voice(const uint8_t sid[2], uint8_t seq, int len = DSTR_VOICE_LEN) {
    Bytes b(len, 0);
    std::memcpy(b.data(), "DSTR", 4);
    b[DSTR_CNTR] = 0x03;
    b[DSTR_CNTR + 1] = 0x04;
    b[6] = 0x73;
    b[7] = 0x12;
    b[8] = 0x00;
    b[DSTR_TYPE] = 0x30;
    b[DSTR_STREAM_KIND] = 0x20;
    b[DSTR_AUX] = 0x00;
    b[DSTR_AUX + 1] = 0x01;
    b[DSTR_AUX + 2] = 0x02;
    b[DSTR_STREAMID] = sid[0];
    b[DSTR_STREAMID + 1] = sid[1];
    b[DSTR_SEQ] = seq;
    for (int i = DSTR_VOICE; i < len; ++i) b[i] = static_cast<uint8_t>(0xA0 + i);
    return b;
}

// Strips the REF framing after checking it: the length word and, in the 32-byte end form,
// the end mark and the closing bytes 25 1A C6; returns the DSVT frame.
inline Bytes unframe_ref(const Bytes &b) {
    EXPECT_GE(b.size(), 2u);
    if (b.size() < 2) return {};
    EXPECT_EQ(b[0], b.size());
    EXPECT_EQ(b[1], 0x80);
    const bool end_mark = b.size() > 2 + DSVT_SEQ && (b[2 + DSVT_SEQ] & 0x40) != 0;
    if (b.size() == 32) {
        EXPECT_TRUE(end_mark) << "only the last frame takes the long form";
        EXPECT_EQ(Bytes(b.end() - 3, b.end()), (Bytes{0x25, 0x1A, 0xC6}));
        return Bytes(b.begin() + 2, b.end() - 3);
    }
    EXPECT_FALSE(b.size() == 29 && end_mark) << "a last frame leaves in the 32-byte end form";
    return Bytes(b.begin() + 2, b.end());
}

inline std::vector<Bytes> of_size(const std::vector<Bytes> &in, size_t n) {
    std::vector<Bytes> out;
    for (const Bytes &b : in)
        if (b.size() == n) out.push_back(b);
    return out;
}

// The engine with a fake local gateway on 127.0.0.1 at TO_G2_EXTERNAL_PORT and a frozen
// clock, so no keepalive of the tick mixes into what the fakes receive.
class LocalSide : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        if (HasFatalFailure()) return;
        FakeClock::install(wall_now());
        gw = std::make_unique<Udp>("127.0.0.1", g2_port);
        ASSERT_TRUE(gw->ok());
    }
    void TearDown() override {
        gw.reset();
        EngineFixture::TearDown();
    }

    void from_gateway(const Bytes &b) { deliver(*gw, b, rptr_port); }

    // Sends one header from the gateway; returns it.
    Bytes command(const std::string &ur, const std::string &my = "N0USR   ", char module = 'B') {
        DstrHeader h;
        h.ur = ur;
        h.my = my;
        h.module = module;
        Bytes b = dstr_header(h);
        from_gateway(b);
        return b;
    }

    // Plays ms of clock time, so the acknowledgements and announcements a test started go
    // out; returns what reached the gateway.
    std::vector<Bytes> settle_gateway(int ms = 3000) {
        const int64_t end = clock_ms() + ms;
        return play_collect(*gw, [&] { return clock_ms() >= end; }, ms + 10);
    }

    std::unique_ptr<Udp> gw;
};
