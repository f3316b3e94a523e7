// SPDX-License-Identifier: GPL-2.0-or-later
// The console program linking a module to a reflector at start-up, as a site
// sees it: link requests, confirmation, keepalives, the status file, a stream
// from the reflector reaching the local gateway, and the unlink on shutdown.
#include <arpa/inet.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "child_process.h"
#include "core/frames.h"
#include "fixture.h"
#include "frame_helpers.h"

namespace {

const char *TALVEX = TALVEX_BINARY_DIR "/console/talvex";

Bytes stream_header() { return cq_header(0x51, 0x7A, "XRF123 A", "XRF123 G", "N0ABC   ", "E2E "); }

Bytes stream_voice(uint8_t seq) {
    Bytes b = dsvt_frame(DSVT_VOICE_LEN, FRAME_TYPE_VOICE, 0x51, 0x7A, seq);
    for (int i = 0; i < 12; ++i) b[DSVT_VOICE + i] = static_cast<uint8_t>(seq * 16 + i);
    return b;
}

class XrfEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir("talvex_e2e");
        ASSERT_FALSE(dir.empty());
        xrf = free_port();
        g2 = free_port();
        write_file(dir + "/talvex.cfg", config_text({{"QSO_DETAILS", "Y"}, {"LINK_AT_STARTUP", "BXRF123A"}}, dir, xrf,
                                                    free_port(), free_port(), g2));
        write_file(dir + "/gwys.txt", "XRF123 127.0.0.2 " + std::to_string(xrf) + "\n");
    }
    void TearDown() override { remove_temp_dir(dir); }

    std::string status_showing(const std::string &needle, int ms = 3000) {
        return file_showing(dir + "/status.txt", needle, true, ms);
    }

    std::string dir;
    int xrf = 0, g2 = 0;
};

TEST_F(XrfEndToEnd, StartupLinkCarriesAReflectorStreamToTheLocalGateway) {
    // The fake reflector and the fake local gateway listen before the engine starts.
    Udp reflector("127.0.0.2", xrf);
    Udp gateway("127.0.0.1", g2);
    ASSERT_TRUE(reflector.ok());
    ASSERT_TRUE(gateway.ok());

    Child c;
    ASSERT_TRUE(c.start({TALVEX, dir + "/talvex.cfg", dir + "/talvex.log"}));

    // Five link requests from module B to module A, from the engine's XRF port.
    const auto requests = collect(reflector, 11, 5, 5000);
    ASSERT_EQ(requests.size(), 5u) << (c.read_pending(), c.output());
    for (const Bytes &r : requests) EXPECT_EQ(r, xrf_request("TE1ST   ", 'B', 'A'));
    EXPECT_EQ(ntohs(reflector.last_from.sin_port), xrf);
    EXPECT_EQ(status_showing("XRF123", 200).find("XRF123"), std::string::npos) << "not shown before confirmation";

    Bytes ack(requests[0].begin(), requests[0].begin() + 10);
    for (char ch : {'A', 'C', 'K', '\0'}) ack.push_back(static_cast<uint8_t>(ch));
    reflector.send(ack, "127.0.0.1", xrf);
    ASSERT_TRUE(c.wait_for("Connected from: [XRF123  ] A\n")) << c.output();
    const std::string status = status_showing("B,XRF123  ,A,127.0.0.2,");
    EXPECT_NE(status.find("B,XRF123  ,A,127.0.0.2,"), std::string::npos) << status;

    // Keepalives keep coming once a second.
    const auto keepalives = collect(reflector, 9, 2, 4000);
    ASSERT_EQ(keepalives.size(), 2u);
    for (const Bytes &k : keepalives) EXPECT_EQ(k, xrf_keepalive("TE1ST   "));

    // A stream from the reflector reaches the local gateway addressed to module B.
    const Bytes h = stream_header();
    reflector.send(h, "127.0.0.1", xrf);
    const uint8_t seqs[] = {0x00, 0x01, 0x42};
    for (uint8_t s : seqs) reflector.send(stream_voice(s), "127.0.0.1", xrf);

    const Bytes got = gateway.recv(3000);
    ASSERT_EQ(got.size(), 56u);
    Bytes want = h;
    std::memcpy(&want[DSVT_RPT2], "TE1ST  B", 8);
    std::memcpy(&want[DSVT_RPT1], "TE1ST  G", 8);
    header_crc(want.data());
    EXPECT_EQ(got, want);
    for (uint8_t s : seqs) EXPECT_EQ(gateway.recv(2000), stream_voice(s));
    EXPECT_TRUE(c.wait_for("END from remote g2: streamID=81,122, 27 bytes from IP=127.0.0.2\n")) << c.output();

    // Shutdown unlinks module B five times and ends cleanly.
    c.read_pending();
    reflector.drain(20);
    ASSERT_EQ(kill(c.pid(), SIGTERM), 0);
    const auto unlinks = collect(reflector, 11, 5, 5000);
    ASSERT_EQ(unlinks.size(), 5u);
    for (const Bytes &u : unlinks) EXPECT_EQ(u, xrf_request("TE1ST   ", 'B', ' '));
    EXPECT_EQ(c.wait_exit(), 0);
    EXPECT_EQ(read_file(dir + "/status.txt"), "");
}

}  // namespace
