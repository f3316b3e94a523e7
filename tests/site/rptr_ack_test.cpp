// SPDX-License-Identifier: GPL-2.0-or-later
// The acknowledgement transmission: eleven frames to the local gateway whose
// slow-data text tells the module's link state.
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/frames.h"
#include "core/net.h"
#include "fixture.h"
#include "frame_helpers.h"
#include "site/rptr_ack.h"

namespace {

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes str(const char *s) { return Bytes(s, s + std::strlen(s)); }

// The stream as tabled, written out independently of the engine's frame code.
std::vector<Bytes> expected_ack(const unsigned char sid[2], char module, const std::string &radio_id) {
    // The ids are the caller's because the engine chooses them; all other bytes are spelled out
    // here, so a mistake in the engine's frame code cannot repeat itself in the expectation.
    const Bytes lead = {'D', 'S', 'V', 'T'};
    const Bytes ids = {sid[0], sid[1]};
    std::string mod(1, module);
    Bytes hdr = cat({lead, {0x10, 0x00, 0x00, 0x00, 0x20, 0x00, 0x01, 0x00}, ids, {0x80, 0x00, 0x00, 0x00},
                     str(("TE1ST  " + mod).c_str()), str("TE1ST  G"), str("CQCQCQ  "), str(("TE1ST  " + mod).c_str()),
                     str("RPTR")});
    // The checksum covers 39 bytes from offset 15: three flags, four calls of eight and the suffix
    // of four. Its two bytes, low byte first, bring the header to 56.
    const uint16_t crc = crc_bitwise(&hdr[15], 39);
    hdr.push_back(static_cast<unsigned char>(crc & 0xFF));
    hdr.push_back(static_cast<unsigned char>(crc >> 8));

    const Bytes ack_voice_bytes = {0x4E, 0x8D, 0x32, 0x88, 0x26, 0x1A, 0x3F, 0x61, 0xE8};
    const Bytes voice_lead = cat({lead, {0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x01, 0x00}, ids});
    std::vector<Bytes> out{hdr};
    // Frame 0 carries a fixed slow-data pattern and none of the text, which starts in frame 1.
    out.push_back(cat({voice_lead, {0x00}, ack_voice_bytes, {0x55, 0x2D, 0x16}}));
    const unsigned char scramble[3] = {0x70, 0x4F, 0x93};
    // Eight frames of three bytes make 24, room for the 20 characters of the text and four bytes
    // besides. Each byte is XORed with the scramble pattern.
    for (int k = 1; k <= 8; ++k) {
        unsigned char raw[3];
        text_row(radio_id.c_str(), k, raw);
        Bytes slow;
        for (int i = 0; i < 3; ++i) slow.push_back(raw[i] ^ scramble[i]);
        out.push_back(cat({voice_lead, {static_cast<unsigned char>(k)}, ack_voice_bytes, slow}));
    }
    // 0x49 is frame 9 with the end mark 0x40. Its slow data are three zero bytes after scrambling,
    // which leaves the pattern itself.
    out.push_back(cat({voice_lead, {0x49}, Bytes(9, 0x00), {0x70, 0x4F, 0x93}}));
    return out;
}

// connected, call and remote_module count only when in_use is set. radio_id is the full text of 20
// characters, spaces included.
struct AckCase {
    const char *name;
    int idx;
    bool in_use;
    bool connected;
    const char *call;
    char remote_module;
    const char *radio_id;
};

class AckStream : public EngineFixture, public ::testing::WithParamInterface<AckCase> {};

}  // namespace

TEST_P(AckStream, ElevenFramesByteForByte) {
    const AckCase &c = GetParam();
    const char module = static_cast<char>('A' + c.idx);
    Udp g2("127.0.0.1", g2_port);
    ASSERT_TRUE(g2.ok());
    FakeClock::install(wall_now());
    configure([&](config &c) { c.DELAY_BETWEEN = 2; });
    if (c.in_use) set_link(c.idx, c.call, "127.0.0.2", xrf_port, c.remote_module, c.connected);

    queue_ack(c.idx);
    // The link table is read when the acknowledgement is asked for: a later change does not
    // change the text.
    free_link(L().modules[c.idx].link);
    // Another link on the same module, connected and with another call, so a text made up at
    // sending time would differ in all three cases.
    set_link(c.idx, "OTHER1  ", "127.0.0.3", xrf_port, 'A', true);

    const std::string fin = std::string("finished sending ACK+text to mod:[") + module + "]";
    std::vector<Bytes> got = play_collect(g2, [&] { return log.has(fin); });
    ASSERT_TRUE(log.has(fin)) << log.dump();
    EXPECT_TRUE(log.has(std::string("sending ACK+text, mod:[") + module + "], RADIO_ID=[" + c.radio_id + "]"))
        << log.dump();

    // One header and ten voice frames.
    ASSERT_EQ(got.size(), 11u);
    EXPECT_EQ(port_of(g2.last_from), rptr_port) << "sent from rptr_sock";
    ASSERT_EQ(got[0].size(), 56u);
    // The stream id is taken from the header received. Since it goes into each expected frame, the
    // comparison also proves that the id stays the same throughout.
    const std::vector<Bytes> want = expected_ack(&got[0][DSVT_STREAMID], module, c.radio_id);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "frame " << i;
}

INSTANTIATE_TEST_SUITE_P(
    LinkStates, AckStream,
    ::testing::Values(AckCase{"linked", 1, true, true, "XRF001  ", 'C', "LINKED TO XRF001  C "},
                      AckCase{"pending", 0, true, false, "REF030  ", 'B', "TRYING    REF030  B "},
                      AckCase{"free", 2, false, false, "", ' ', "NOT LINKED          "}),
    [](const ::testing::TestParamInfo<AckCase> &i) { return std::string(i.param.name); });
