// SPDX-License-Identifier: GPL-2.0-or-later
// The console program linking a module to a REF system at start-up, as a site
// sees it: connect, login, keepalives answered, a stream each way with the end
// of stream in the form reflectors recognise, and the disconnect on shutdown.
#include <arpa/inet.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "child_process.h"
#include "core/frames.h"
#include "fixture.h"
#include "frame_helpers.h"
#include "local_side.h"

namespace {

const char *TALVEX = TALVEX_BINARY_DIR "/console/talvex";

using Clock = std::chrono::steady_clock;

Bytes reflector_header() {
    Bytes b = dsvt_frame(DSVT_HEADER_LEN, FRAME_TYPE_HEADER, 0x61, 0x2B, 0x80);
    std::memcpy(&b[DSVT_RPT2], "REF001 C", 8);
    std::memcpy(&b[DSVT_RPT1], "REF001 G", 8);
    std::memcpy(&b[DSVT_UR], "CQCQCQ  ", 8);
    std::memcpy(&b[DSVT_MY], "N0ABC   ", 8);
    std::memcpy(&b[DSVT_SFX], "E2E ", 4);
    header_crc(b.data());
    return b;
}

Bytes reflector_voice(uint8_t seq) {
    Bytes b = dsvt_frame(DSVT_VOICE_LEN, FRAME_TYPE_VOICE, 0x61, 0x2B, seq);
    for (int i = 0; i < 12; ++i) b[DSVT_VOICE + i] = static_cast<uint8_t>(seq * 16 + i);
    return b;
}

Bytes as_ref(const Bytes &dsvt) {
    // Sized once and copied into: GCC 12 warns falsely on inserting after a two-byte start.
    Bytes b(dsvt.size() + 2);
    b[0] = static_cast<uint8_t>(dsvt.size() + 2);
    b[1] = 0x80;
    std::copy(dsvt.begin(), dsvt.end(), b.begin() + 2);
    return b;
}

class RefEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir("talvex_ref_e2e");
        ASSERT_FALSE(dir.empty());
        ref = free_port();
        rptr = free_port();
        g2 = free_port();
        write_file(dir + "/talvex.cfg", config_text({{"QSO_DETAILS", "Y"}, {"LINK_AT_STARTUP", "BREF001C"}}, dir,
                                                    free_port(), ref, rptr, g2));
        write_file(dir + "/gwys.txt", "REF001 127.0.0.2 " + std::to_string(ref) + "\n");
    }
    void TearDown() override { remove_temp_dir(dir); }

    std::string status_showing(const std::string &needle, int ms = 3000) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        std::string s;
        do {
            s = read_file(dir + "/status.txt");
            if (s.find(needle) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (Clock::now() < end);
        return s;
    }

    std::string dir;
    int ref = 0, rptr = 0, g2 = 0;
};

TEST_F(RefEndToEnd, StartupLinkKeepsUpCarriesStreamsBothWaysAndDisconnects) {
    Udp reflector("127.0.0.2", ref);
    Udp gateway("127.0.0.1", g2);
    ASSERT_TRUE(reflector.ok());
    ASSERT_TRUE(gateway.ok());

    Child c;
    ASSERT_TRUE(c.start({TALVEX, dir + "/talvex.cfg", dir + "/talvex.log"}));

    ASSERT_EQ(next_of(reflector, 5, 5000), REF_CONNECT_REQ) << (c.read_pending(), c.output());
    EXPECT_EQ(ntohs(reflector.last_from.sin_port), ref);
    reflector.send(REF_CONNECT_REQ, "127.0.0.1", ref);
    EXPECT_EQ(next_of(reflector, 28), ref_login(Bytes{'T', 'E', '1', 'S', 'T', 0, 0, 0}));
    reflector.send(ref_login_reply("OKRW"), "127.0.0.1", ref);
    ASSERT_TRUE(c.wait_for("Login OK to call REF001   mod C\n")) << c.output();
    const std::string status = status_showing("B,REF001  ,C,127.0.0.2,");
    EXPECT_NE(status.find("B,REF001  ,C,127.0.0.2,"), std::string::npos) << status;

    // Each keepalive of the reflector is answered.
    for (int i = 0; i < 3; ++i) {
        reflector.send(REF_KEEPALIVE, "127.0.0.1", ref);
        EXPECT_EQ(next_of(reflector, 3), REF_KEEPALIVE);
    }

    // The reflector's stream reaches the local gateway addressed to module B.
    const Bytes h = reflector_header();
    reflector.send(as_ref(h), "127.0.0.1", ref);
    const uint8_t seqs[] = {0x00, 0x01, 0x42};
    for (uint8_t s : seqs) reflector.send(as_ref(reflector_voice(s)), "127.0.0.1", ref);
    Bytes want = h;
    std::memcpy(&want[DSVT_RPT2], "TE1ST  B", 8);
    std::memcpy(&want[DSVT_RPT1], "TE1ST  G", 8);
    header_crc(want.data());
    EXPECT_EQ(gateway.recv(3000), want);
    for (uint8_t s : seqs) EXPECT_EQ(gateway.recv(2000), reflector_voice(s));
    EXPECT_TRUE(c.wait_for("END from remote g2: streamID=97,43, 29 bytes from IP=127.0.0.2\n")) << c.output();

    // A transmission on module B reaches the reflector; its last frame in the end form.
    DstrHeader lh;
    const Bytes dstr = dstr_header(lh);
    gateway.send(dstr, "127.0.0.1", rptr);
    const Bytes hdr = next_of(reflector, 58);
    ASSERT_EQ(hdr.size(), 58u);
    EXPECT_EQ(field(hdr, REF_DSVT + DSVT_RPT2), "REF001 C");
    EXPECT_EQ(field(hdr, REF_DSVT + DSVT_RPT1), "REF001 G");
    EXPECT_TRUE(crc_ok(hdr, REF_DSVT));
    gateway.send(dstr_voice(lh.sid, 0x00), "127.0.0.1", rptr);
    EXPECT_EQ(next_of(reflector, 29)[0], 0x1D);
    gateway.send(dstr_voice(lh.sid, 0x41), "127.0.0.1", rptr);
    const Bytes end = next_of(reflector, 32);
    ASSERT_EQ(end.size(), 32u);
    EXPECT_EQ(end[0], 0x20);
    EXPECT_EQ(end[1], 0x80);
    EXPECT_EQ(end[REF_DSVT + DSVT_SEQ], 0x41);
    EXPECT_EQ(Bytes(end.end() - 3, end.end()), (Bytes{0x25, 0x1A, 0xC6}));

    // Shutdown disconnects from the reflector once and ends cleanly.
    c.read_pending();
    reflector.drain(20);
    ASSERT_EQ(kill(c.pid(), SIGTERM), 0);
    EXPECT_EQ(next_of(reflector, 5, 5000), REF_DISCONNECT_REQ);
    EXPECT_EQ(c.wait_exit(), 0);
    EXPECT_EQ(read_file(dir + "/status.txt"), "");
}

}  // namespace
