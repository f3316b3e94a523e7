// SPDX-License-Identifier: GPL-2.0-or-later
// A path that doubles and reorders datagrams: every frame of a link's stream, header
// included, reaches the dongle users and the air once, even one that overtook its header.
#include <cstring>
#include <string>
#include <vector>

#include "core/frames.h"
#include "fixture.h"
#include "frame_helpers.h"
#include "local_side.h"

namespace {

class Duplicates : public LocalSide {};

Bytes header_from_link() {
    Bytes h = dsvt_frame(DSVT_HEADER_LEN, FRAME_TYPE_HEADER, 0x61, 0x05, 0x80);
    std::memcpy(&h[DSVT_RPT2], "XRF123 C", 8);
    std::memcpy(&h[DSVT_RPT1], "XRF123 G", 8);
    std::memcpy(&h[DSVT_UR], "CQCQCQ  ", 8);
    std::memcpy(&h[DSVT_MY], "N9FAR   ", 8);
    header_crc(h.data());
    return h;
}

std::vector<int> seqs_of(const std::vector<Bytes> &got) {
    std::vector<int> s;
    for (const Bytes &b : got)
        if (b.size() == DSVT_VOICE_LEN) s.push_back(b[DSVT_SEQ]);
    return s;
}

}  // namespace

TEST_F(Duplicates, EachFrameGoesOnceToEveryone) {
    Udp reflector("127.0.0.4", xrf_port), user("127.0.0.5", 0);
    ASSERT_TRUE(reflector.ok() && user.ok());
    set_link(1, "XRF123", "127.0.0.4", xrf_port, 'C', true);
    add_dongle("127.0.0.5", user.port(), "N5USR", dongle_kind::xrf);
    struct Case {
        const char *name;
        std::vector<int> sent;  // seqs as they arrive; 0x80 the header
        std::vector<int> relayed;
    } cases[] = {
        {"each twice at once", {0x80, 0x80, 0, 0, 1, 1, 2, 2, 0x43, 0x43}, {0, 1, 2, 0x43}},
        {"copies late", {0x80, 0, 1, 0, 2, 1, 0x80, 3, 2, 0x44}, {0, 1, 2, 3, 0x44}},
        // Across a superframe: seq 0 again is the next one, not a copy.
        {"past seq 20", {0x80, 19, 20, 19, 0, 20, 1, 0, 0x42}, {19, 20, 0, 1, 0x42}},
        // Overtaken by its first frames, the header brings them along.
        {"voice before its header", {0, 1, 0x80, 2, 1, 0x43}, {0, 1, 2, 0x43}},
    };
    uint8_t sid0 = 0x60;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++sid0;
        Bytes h = header_from_link();
        h[DSVT_STREAMID] = sid0;
        for (int s : c.sent) {
            const Bytes b = s == 0x80 ? h : dsvt_frame(DSVT_VOICE_LEN, FRAME_TYPE_VOICE, sid0, 0x05, uint8_t(s));
            deliver(reflector, b, xrf_port);
        }
        for (Udp *u : {gw.get(), &user}) {
            const std::vector<Bytes> got = u->drain(30);
            EXPECT_EQ(of_size(got, DSVT_HEADER_LEN).size(), 1u);
            EXPECT_EQ(seqs_of(got), c.relayed);
        }
    }
}
