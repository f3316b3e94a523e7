// SPDX-License-Identifier: GPL-2.0-or-later
// The console program linking a module to a system at start-up, over each link protocol,
// as a site sees it: the protocol's handshake, the status file, the keepalives, a stream
// from the system reaching the local gateway, and the goodbye on shutdown.
#include <arpa/inet.h>
#include <signal.h>

#include <cstring>
#include <ostream>
#include <string>

#include "child_process.h"
#include "core/frames.h"
#include "fixture.h"
#include "frame_helpers.h"
#include "local_side.h"

namespace {

const char *TALVEX = TALVEX_BINARY_DIR "/console/talvex";

std::string status_showing(const std::string &dir, const std::string &needle, int ms = 3000) {
    return file_showing(dir + "/status.txt", needle, true, ms);
}

// What a protocol does between the program and a linked system.
struct e2e_protocol {
    const char *name;
    const char *link_at_startup;  // module B to the system's module
    const char *call;             // the system, as the log and the status file write it
    char module;                  // the system's module
    uint8_t sid0, sid1;           // the system's stream
    const char *end_line;         // the log's end of that stream
    // The configuration with the system's protocol on port, the gateway on rptr and g2.
    std::string (*config)(const std::string &dir, int port, int rptr, int g2,
                          const std::map<std::string, std::string> &over);
    // The engine's link request answered as the system answers it, until the log says so.
    void (*link_up)(Udp &sys, Child &c, const std::string &dir, int port);
    // The keepalives that hold the link up.
    void (*keepalives)(Udp &sys, int port);
    Bytes (*sent)(const Bytes &dsvt);  // a frame as the system sends it
    // A transmission of the site towards the system, where the test covers it.
    void (*towards_system)(Udp &sys, Udp &gateway, int rptr);
    // What the system gets when the program stops.
    void (*goodbye)(Udp &sys);
};

void PrintTo(const e2e_protocol &p, std::ostream *os) { *os << p.name; }

// ------------------------------------------------------------------------ XRF

std::string xrf_config(const std::string &dir, int port, int rptr, int g2, const std::map<std::string, std::string> &over) {
    return config_text(over, dir, port, free_port(), rptr, g2);
}

void xrf_link_up(Udp &sys, Child &c, const std::string &dir, int port) {
    // Five link requests from module B to module A, from the engine's XRF port.
    const auto requests = collect(sys, 11, 5, 5000);
    ASSERT_EQ(requests.size(), 5u) << (c.read_pending(), c.output());
    for (const Bytes &r : requests) EXPECT_EQ(r, xrf_request("TE1ST   ", 'B', 'A'));
    EXPECT_EQ(ntohs(sys.last_from.sin_port), port);
    EXPECT_EQ(status_showing(dir, "XRF123", 200).find("XRF123"), std::string::npos) << "not shown before confirmation";

    Bytes ack(requests[0].begin(), requests[0].begin() + 10);
    for (char ch : {'A', 'C', 'K', '\0'}) ack.push_back(static_cast<uint8_t>(ch));
    sys.send(ack, "127.0.0.1", port);
    ASSERT_TRUE(c.wait_for("Connected from: [XRF123  ] A\n")) << c.output();
}

void xrf_keepalives(Udp &sys, int) {
    // They keep coming once a second.
    const auto keepalives = collect(sys, 9, 2, 4000);
    ASSERT_EQ(keepalives.size(), 2u);
    for (const Bytes &k : keepalives) EXPECT_EQ(k, xrf_keepalive("TE1ST   "));
}

Bytes as_is(const Bytes &dsvt) { return dsvt; }

void xrf_goodbye(Udp &sys) {
    // Module B unlinked five times.
    const auto unlinks = collect(sys, 11, 5, 5000);
    ASSERT_EQ(unlinks.size(), 5u);
    for (const Bytes &u : unlinks) EXPECT_EQ(u, xrf_request("TE1ST   ", 'B', ' '));
}

// ------------------------------------------------------------------------ REF

std::string ref_config(const std::string &dir, int port, int rptr, int g2, const std::map<std::string, std::string> &over) {
    return config_text(over, dir, free_port(), port, rptr, g2);
}

void ref_link_up(Udp &sys, Child &c, const std::string &, int port) {
    ASSERT_EQ(next_of(sys, 5, 5000), REF_CONNECT_REQ) << (c.read_pending(), c.output());
    EXPECT_EQ(ntohs(sys.last_from.sin_port), port);
    sys.send(REF_CONNECT_REQ, "127.0.0.1", port);
    EXPECT_EQ(next_of(sys, 28), ref_login(Bytes{'T', 'E', '1', 'S', 'T', 0, 0, 0}));
    sys.send(ref_login_reply("OKRW"), "127.0.0.1", port);
    ASSERT_TRUE(c.wait_for("Login OK to call REF001   mod C\n")) << c.output();
}

void ref_keepalives(Udp &sys, int port) {
    // Each keepalive of the system is answered.
    for (int i = 0; i < 3; ++i) {
        sys.send(REF_KEEPALIVE, "127.0.0.1", port);
        EXPECT_EQ(next_of(sys, 3), REF_KEEPALIVE);
    }
}

Bytes ref_sent_plain(const Bytes &dsvt) { return ref_sent(dsvt); }

void ref_towards_system(Udp &sys, Udp &gateway, int rptr) {
    // Its last frame in the end form reflectors recognise.
    DstrHeader lh;
    gateway.send(dstr_header(lh), "127.0.0.1", rptr);
    const Bytes hdr = next_of(sys, 58);
    ASSERT_EQ(hdr.size(), 58u);
    EXPECT_EQ(field(hdr, REF_DSVT + DSVT_RPT2), "REF001 C");
    EXPECT_EQ(field(hdr, REF_DSVT + DSVT_RPT1), "REF001 G");
    EXPECT_TRUE(crc_ok(hdr, REF_DSVT));
    gateway.send(dstr_voice(lh.sid, 0x00), "127.0.0.1", rptr);
    EXPECT_EQ(next_of(sys, 29)[0], 0x1D);
    gateway.send(dstr_voice(lh.sid, 0x41), "127.0.0.1", rptr);
    const Bytes end = next_of(sys, 32);
    ASSERT_EQ(end.size(), 32u);
    EXPECT_EQ(end[0], 0x20);
    EXPECT_EQ(end[1], 0x80);
    EXPECT_EQ(end[REF_DSVT + DSVT_SEQ], 0x41);
    EXPECT_EQ(Bytes(end.end() - 3, end.end()), (Bytes{0x25, 0x1A, 0xC6}));
}

void ref_goodbye(Udp &sys) {
    // One disconnect.
    EXPECT_EQ(next_of(sys, 5, 5000), REF_DISCONNECT_REQ);
}

const e2e_protocol PROTOCOLS[] = {
    {"XRF", "BXRF123A", "XRF123", 'A', 0x51, 0x7A, "END from remote g2: streamID=81,122, 27 bytes from IP=127.0.0.2\n",
     xrf_config, xrf_link_up, xrf_keepalives, as_is, nullptr, xrf_goodbye},
    {"REF", "BREF001C", "REF001", 'C', 0x61, 0x2B, "END from remote g2: streamID=97,43, 29 bytes from IP=127.0.0.2\n",
     ref_config, ref_link_up, ref_keepalives, ref_sent_plain, ref_towards_system, ref_goodbye},
};

Bytes system_voice(const e2e_protocol &p, uint8_t seq) {
    Bytes b = dsvt_frame(DSVT_VOICE_LEN, FRAME_TYPE_VOICE, p.sid0, p.sid1, seq);
    for (int i = 0; i < 12; ++i) b[DSVT_VOICE + i] = static_cast<uint8_t>(seq * 16 + i);
    return b;
}

class StartupLinkEndToEnd : public ::testing::TestWithParam<e2e_protocol> {
protected:
    void SetUp() override {
        const e2e_protocol &p = GetParam();
        dir = make_temp_dir("talvex_e2e");
        ASSERT_FALSE(dir.empty());
        port = free_port();
        rptr = free_port();
        g2 = free_port();
        write_file(dir + "/talvex.cfg",
                   p.config(dir, port, rptr, g2, {{"QSO_DETAILS", "Y"}, {"LINK_AT_STARTUP", p.link_at_startup}}));
        write_file(dir + "/gwys.txt", std::string(p.call) + " 127.0.0.2 " + std::to_string(port) + "\n");
    }
    void TearDown() override { remove_temp_dir(dir); }

    std::string dir;
    int port = 0, rptr = 0, g2 = 0;
};

TEST_P(StartupLinkEndToEnd, CarriesTheSystemsStreamToTheLocalGatewayAndSaysGoodbye) {
    const e2e_protocol &p = GetParam();
    // The fake system and the fake local gateway listen before the engine starts.
    Udp sys("127.0.0.2", port);
    Udp gateway("127.0.0.1", g2);
    ASSERT_TRUE(sys.ok());
    ASSERT_TRUE(gateway.ok());

    Child c;
    ASSERT_TRUE(c.start({TALVEX, dir + "/talvex.cfg", dir + "/talvex.log"}));
    p.link_up(sys, c, dir, port);
    if (HasFatalFailure()) return;
    const std::string shown = std::string("B,") + p.call + "  ," + p.module + ",127.0.0.2,";
    const std::string status = status_showing(dir, shown);
    EXPECT_NE(status.find(shown), std::string::npos) << status;
    p.keepalives(sys, port);

    // A stream from the system reaches the local gateway addressed to module B.
    const std::string rpt2 = std::string(p.call) + " " + p.module, rpt1 = std::string(p.call) + " G";
    const Bytes h = cq_header(p.sid0, p.sid1, rpt2.c_str(), rpt1.c_str(), "N0ABC   ", "E2E ");
    sys.send(p.sent(h), "127.0.0.1", port);
    const uint8_t seqs[] = {0x00, 0x01, 0x42};
    for (uint8_t s : seqs) sys.send(p.sent(system_voice(p, s)), "127.0.0.1", port);

    const Bytes got = gateway.recv(3000);
    ASSERT_EQ(got.size(), 56u);
    Bytes want = h;
    std::memcpy(&want[DSVT_RPT2], "TE1ST  B", 8);
    std::memcpy(&want[DSVT_RPT1], "TE1ST  G", 8);
    header_crc(want.data());
    EXPECT_EQ(got, want);
    for (uint8_t s : seqs) EXPECT_EQ(gateway.recv(2000), system_voice(p, s));
    EXPECT_TRUE(c.wait_for(p.end_line)) << c.output();

    if (p.towards_system) p.towards_system(sys, gateway, rptr);

    // Shutdown says goodbye to the system and ends cleanly.
    c.read_pending();
    sys.drain(20);
    ASSERT_EQ(kill(c.pid(), SIGTERM), 0);
    p.goodbye(sys);
    EXPECT_EQ(c.wait_exit(), 0);
    EXPECT_EQ(read_file(dir + "/status.txt"), "");
}

INSTANTIATE_TEST_SUITE_P(Protocols, StartupLinkEndToEnd, ::testing::ValuesIn(PROTOCOLS),
                         [](const ::testing::TestParamInfo<e2e_protocol> &i) { return std::string(i.param.name); });

}  // namespace
