// SPDX-License-Identifier: GPL-2.0-or-later
// The console program over IPv6, as a site behind IPv4 NAT with public IPv6 sees it: a module
// linked to an XRF, a REF and a DCS system each at an IPv6 address (link, keepalives, a stream
// each way, unlink), dongle users of both kinds over IPv6 beside one over IPv4 hearing a local
// stream, the addresses as the status file, the status JSON and talvexctl show them, and an
// XRF system linking itself in over IPv6.
//
// Each fake system needs an address of its own, since XRF and DCS use the same port on both
// sides: tests/support/in_netns.sh runs this program in a private network namespace with the
// addresses below on its loopback. Without them (not root, no unshare) every test skips.
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "child_process.h"
#include "core/frames.h"
#include "fixture.h"
#include "frame_helpers.h"
#include "local_side.h"

namespace {

const char *TALVEX = TALVEX_BINARY_DIR "/console/talvex";
const char *TALVEXCTL = TALVEX_BINARY_DIR "/console/talvexctl";
const char *FAKE_DCS = TALVEX_SOURCE_DIR "/tools/fake-dcs-system";

// The engine's IPv6 address, the three systems', a client of the DCS system and two dongle users.
const char *ENGINE6 = "fd00:7a1::1";
const char *XRF_SYS = "fd00:7a1::11";
const char *REF_SYS = "fd00:7a1::12";
const char *DCS_SYS = "fd00:7a1::13";
const char *DCS_CLIENT = "fd00:7a1::14";
const char *XRF_INBOUND = "fd00:7a1::15";
const char *DONGLE_X = "fd00:7a1::21";
const char *DONGLE_P = "fd00:7a1::22";


Bytes system_header(const char *rpt2, uint8_t sid0) { return cq_header(sid0, 0x2B, rpt2, "SYS905 G", "N0ABC   ", "IPV6"); }

Bytes system_voice(uint8_t sid0, uint8_t seq) {
    Bytes b = dsvt_frame(DSVT_VOICE_LEN, FRAME_TYPE_VOICE, sid0, 0x2B, seq);
    for (int i = 0; i < 12; ++i) b[DSVT_VOICE + i] = static_cast<uint8_t>(seq * 16 + i);
    return b;
}

Bytes as_ref(const Bytes &dsvt) { return ref_sent(dsvt); }

// What the local gateway gets for a system's header on local module m.
Bytes at_gateway(Bytes h, char m) {
    std::memcpy(&h[DSVT_RPT2], "TE1ST   ", 8);
    h[DSVT_RPT2 + 7] = static_cast<uint8_t>(m);
    std::memcpy(&h[DSVT_RPT1], "TE1ST  G", 8);
    header_crc(h.data());
    return h;
}

class Ipv6EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // Bound only where the namespace has the addresses; a fake needs its own.
        Udp probe(ENGINE6, 0);
        if (!probe.ok())
            GTEST_SKIP() << "no address " << ENGINE6 << " here: run through tests/support/in_netns.sh as root";
        dir = make_temp_dir("talvex_ipv6_e2e");
        ASSERT_FALSE(dir.empty());
        xrf = free_port();
        ref = free_port();
        dcs = free_port();
        rptr = free_port();
        g2 = free_port();
        write_file(dir + "/talvex.cfg",
                   config_text({{"QSO_DETAILS", "Y"},
                                {"MY_TALVEX_IP6", ENGINE6},
                                {"RMT_DCS_PORT", std::to_string(dcs)},
                                {"STATUS_JSON", dir + "/status.json"},
                                {"CONTROL_SOCKET", dir + "/control"}},
                               dir, xrf, ref, rptr, g2));
        // An IPv6 literal in any valid form, as the list may hold it.
        write_file(dir + "/gwys.txt", "XRF905 " + std::string(XRF_SYS) + " " + std::to_string(xrf) + "\n" +
                                          "REF905 FD00:7A1:0:0::12 " + std::to_string(ref) + "\n" + "DCS905 " +
                                          DCS_SYS + " " + std::to_string(dcs) + "\n" + "XRF906 " + XRF_INBOUND +
                                          " " + std::to_string(xrf) + "\n");
    }
    void TearDown() override { remove_temp_dir(dir); }

    // A command in the YOUR call on module m, header and last frame, from the gateway.
    void rf(Udp &gateway, const char *ur, char m, uint8_t sid0) {
        DstrHeader h;
        h.ur = ur;
        h.module = m;
        h.sid[0] = sid0;
        gateway.send(dstr_header(h), "127.0.0.1", rptr);
        gateway.send(dstr_voice(h.sid, 0x40), "127.0.0.1", rptr);
    }

    // A transmission of three frames on module m, from the gateway.
    void talk(Udp &gateway, char m, uint8_t sid0) {
        DstrHeader h;
        h.module = m;
        h.sid[0] = sid0;
        gateway.send(dstr_header(h), "127.0.0.1", rptr);
        for (uint8_t seq : {0x00, 0x01, 0x42}) gateway.send(dstr_voice(h.sid, seq), "127.0.0.1", rptr);
    }

    std::string ctl(const std::string &command) {
        Child c;
        std::vector<std::string> args = {TALVEXCTL, "--socket", dir + "/control"};
        for (size_t at = 0; at < command.size();) {
            const size_t sp = command.find(' ', at);
            args.push_back(command.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
            at = sp == std::string::npos ? command.size() : sp + 1;
        }
        if (!c.start(args, true)) return "";
        c.finish();
        return c.output();
    }

    // The status file once it shows needle (or no longer does), or its last content.
    std::string status_showing(const std::string &needle, bool shown = true, int ms = 3000) {
        return file_showing(dir + "/status.txt", needle, shown, ms);
    }

    std::string dir;
    int xrf = 0, ref = 0, dcs = 0, rptr = 0, g2 = 0;
};

TEST_F(Ipv6EndToEnd, LinksToAllThreeProtocolsAndDongleUsersOfBothFamilies) {
    Udp gateway("127.0.0.1", g2);
    Udp xrf_sys(XRF_SYS, xrf), ref_sys(REF_SYS, ref), client(DCS_CLIENT, 0);
    ASSERT_TRUE(gateway.ok() && xrf_sys.ok() && ref_sys.ok() && client.ok());
    Child dcs_sys;
    ASSERT_TRUE(dcs_sys.start({FAKE_DCS, "--name", "DCS905", "--bind", "[" + std::string(DCS_SYS) + "]:" +
                                                                        std::to_string(dcs)},
                              true));
    ASSERT_TRUE(dcs_sys.wait_for("fake DCS system DCS905 on")) << dcs_sys.output();
    Child c;
    ASSERT_TRUE(c.start({TALVEX, dir + "/talvex.cfg", dir + "/talvex.log"}));
    ASSERT_TRUE(c.wait_for("entering processing loop")) << c.output();

    // DCS first, by talvexctl: its keepalives are counted while the rest goes on.
    EXPECT_EQ(ctl("link C DCS905C"), "module C is linking to DCS905 C\n");
    ASSERT_TRUE(c.wait_for("Connected from: [DCS905  ] C\n")) << c.output() << dcs_sys.output();
    EXPECT_TRUE(dcs_sys.wait_for("TE1ST   C linked to module C")) << dcs_sys.output();

    // XRF: five requests from our IPv6 address at the XRF port, the ACK, keepalives.
    rf(gateway, "XRF905BL", 'A', 0x01);
    const auto requests = collect(xrf_sys, 11, 5);
    ASSERT_EQ(requests.size(), 5u) << (c.read_pending(), c.output());
    EXPECT_EQ(requests[0], xrf_request("TE1ST   ", 'A', 'B'));
    EXPECT_EQ(peer_text(xrf_sys.last_peer), "[" + std::string(ENGINE6) + "]:" + std::to_string(xrf));
    xrf_sys.send(xrf_reply("TE1ST   ", 'A', 'B', "ACK"), ENGINE6, xrf);
    ASSERT_TRUE(c.wait_for("Connected from: [XRF905  ] B\n")) << c.output();
    EXPECT_EQ(collect(xrf_sys, 9, 2, 4000), (std::vector<Bytes>{xrf_keepalive("TE1ST   "), xrf_keepalive("TE1ST   ")}));

    // REF: connect, login, the system's keepalive answered.
    rf(gateway, "REF905CL", 'B', 0x02);
    ASSERT_EQ(next_of(ref_sys, 5), REF_CONNECT_REQ) << (c.read_pending(), c.output());
    EXPECT_EQ(peer_text(ref_sys.last_peer), "[" + std::string(ENGINE6) + "]:" + std::to_string(ref));
    ref_sys.send(REF_CONNECT_REQ, ENGINE6, ref);
    EXPECT_EQ(next_of(ref_sys, 28), ref_login(Bytes{'T', 'E', '1', 'S', 'T', 0, 0, 0}));
    ref_sys.send(ref_login_reply("OKRW"), ENGINE6, ref);
    ASSERT_TRUE(c.wait_for("Login OK to call REF905   mod C\n")) << c.output();
    ref_sys.send(REF_KEEPALIVE, ENGINE6, ref);
    EXPECT_EQ(next_of(ref_sys, 3), REF_KEEPALIVE);

    // Dongle users: DONGLE-x and DONGLE-p over IPv6, DONGLE-x over IPv4.
    Udp dongle_x(DONGLE_X, 0), dongle_p(DONGLE_P, 0), dongle_4("127.0.0.3", 0);
    ASSERT_TRUE(dongle_x.ok() && dongle_p.ok() && dongle_4.ok());
    dongle_x.send(xrf_keepalive("N0DGX   "), ENGINE6, xrf);
    ASSERT_TRUE(c.wait_for("new CALL=N0DGX   , DONGLE-x, ip=fd00:7a1::21, users=1\n")) << c.output();
    dongle_p.send(REF_CONNECT_REQ, ENGINE6, ref);
    EXPECT_EQ(next_of(dongle_p, 5), REF_CONNECT_REQ);
    dongle_p.send(ref_login(Bytes{'N', '0', 'D', 'G', 'P', 0, 0, 0}), ENGINE6, ref);
    EXPECT_EQ(next_of(dongle_p, 8), ref_login_reply("OKRW"));
    dongle_4.send(xrf_keepalive("N0DGV   "), "127.0.0.1", xrf);
    ASSERT_TRUE(c.wait_for("new CALL=N0DGV   , DONGLE-x, ip=127.0.0.3, users=3\n")) << c.output();

    // Shown in their text form (the status JSON is written with the file).
    const std::string status = status_showing("x,N0DGV   ,x,127.0.0.3,");
    for (const char *line : {"A,XRF905  ,B,fd00:7a1::11,", "B,REF905  ,C,fd00:7a1::12,", "C,DCS905  ,C,fd00:7a1::13,",
                             "x,N0DGX   ,x,fd00:7a1::21,", "p,N0DGP   ,p,fd00:7a1::22,", "x,N0DGV   ,x,127.0.0.3,"})
        EXPECT_NE(status.find(line), std::string::npos) << line << "\n" << status;
    for (const std::string &doc : {read_file(dir + "/status.json"), ctl("status")}) {
        const nlohmann::json j = nlohmann::json::parse(doc, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << doc;
        EXPECT_EQ(j["modules"][0]["link"]["address"], XRF_SYS);
        EXPECT_EQ(j["modules"][1]["link"]["address"], REF_SYS);
        EXPECT_EQ(j["modules"][2]["link"]["address"], DCS_SYS);
        std::set<std::string> dongles;
        for (const auto &d : j["dongles"]) dongles.insert(d["address"].get<std::string>());
        EXPECT_EQ(dongles, (std::set<std::string>{DONGLE_X, DONGLE_P, "127.0.0.3"}));
    }

    // Streams from the systems reach the local gateway on the module each is linked to.
    xrf_sys.drain(20);
    const Bytes xh = system_header("XRF905 B", 0x51);
    xrf_sys.send(xh, ENGINE6, xrf);
    for (uint8_t s : {0x00, 0x01, 0x42}) xrf_sys.send(system_voice(0x51, s), ENGINE6, xrf);
    EXPECT_EQ(next_of(gateway, 56), at_gateway(xh, 'A'));
    EXPECT_EQ(collect(gateway, 27, 3).size(), 3u);
    const Bytes rh = system_header("REF905 C", 0x52);
    ref_sys.send(as_ref(rh), ENGINE6, ref);
    for (uint8_t s : {0x00, 0x01, 0x42}) ref_sys.send(as_ref(system_voice(0x52, s)), ENGINE6, ref);
    EXPECT_EQ(next_of(gateway, 56), at_gateway(rh, 'B'));
    EXPECT_EQ(collect(gateway, 27, 3).size(), 3u);
    const Bytes connect = dcs_client_connect("N0CLNT A", 'A', 'C', "DCS905  ");
    client.send(connect, DCS_SYS, dcs);
    EXPECT_EQ(next_of(client, 14), dcs_reply("N0CLNT", 'A', 'C', "ACK"));
    DcsFrame talk_frame;
    talk_frame.rpt2 = "DCS905 C";
    talk_frame.rpt1 = "N0CLNT A";
    talk_frame.my = "N0CLNT  ";
    talk_frame.sid[0] = 0x53;
    for (uint8_t seq : {0x00, 0x01, 0x42}) client.send(dcs_frame(talk_frame, seq, seq & 0x1F), DCS_SYS, dcs);
    const Bytes dh = next_of(gateway, 56);
    ASSERT_EQ(dh.size(), 56u);
    EXPECT_EQ(field(dh, DSVT_RPT2), "TE1ST  C");
    EXPECT_EQ(field(dh, DSVT_MY), "N0CLNT  ");
    EXPECT_EQ(collect(gateway, 27, 3).size(), 3u);
    EXPECT_TRUE(c.wait_for("END from remote g2: streamID=83,67, 100 bytes from IP=fd00:7a1::13\n")) << c.output();

    // A local transmission on each module reaches its system; every dongle user hears them.
    for (Udp *u : {&xrf_sys, &ref_sys, &client, &dongle_x, &dongle_p, &dongle_4}) u->drain(20);
    talk(gateway, 'A', 0x61);
    talk(gateway, 'B', 0x62);
    talk(gateway, 'C', 0x63);
    const Bytes to_xrf = next_of(xrf_sys, 56);
    ASSERT_EQ(to_xrf.size(), 56u);
    EXPECT_EQ(field(to_xrf, DSVT_RPT2), "XRF905 B");
    const Bytes to_ref = next_of(ref_sys, 58);
    ASSERT_EQ(to_ref.size(), 58u);
    EXPECT_EQ(field(to_ref, REF_DSVT + DSVT_RPT2), "REF905 C");
    const Bytes to_dcs = next_of(client, 100);
    ASSERT_EQ(to_dcs.size(), 100u);
    EXPECT_EQ(field(to_dcs, 15), "TE1ST  C");
    EXPECT_TRUE(dcs_sys.wait_for("stream 99,52 ended")) << dcs_sys.output();
    for (Udp *u : {&dongle_x, &dongle_4}) {
        const auto heard = collect(*u, 56, 15);
        ASSERT_EQ(heard.size(), 15u) << "five copies of each module's header";
        EXPECT_EQ(field(heard[0], DSVT_RPT2), "TE1ST  A");
    }
    const auto heard_p = collect(dongle_p, 58, 15);
    ASSERT_EQ(heard_p.size(), 15u);
    EXPECT_EQ(field(heard_p[0], REF_DSVT + DSVT_RPT2), "TE1ST  A");

    // The DCS link was held by its keepalives all along.
    EXPECT_TRUE(dcs_sys.wait_for("TE1ST   C keepalives: 10", 15000)) << dcs_sys.output();

    // Unlinked on the air, each in its protocol.
    xrf_sys.drain(20);
    ref_sys.drain(20);
    rf(gateway, "       U", 'A', 0x71);
    const auto unlinks = collect(xrf_sys, 11, 5);
    ASSERT_EQ(unlinks.size(), 5u);
    EXPECT_EQ(unlinks[0], xrf_request("TE1ST   ", 'A', ' '));
    rf(gateway, "       U", 'B', 0x72);
    EXPECT_EQ(next_of(ref_sys, 5), REF_DISCONNECT_REQ);
    rf(gateway, "       U", 'C', 0x73);
    EXPECT_TRUE(dcs_sys.wait_for("TE1ST   C unlinked")) << dcs_sys.output();
    const std::string after = status_showing("905", false);
    EXPECT_EQ(after.find("905"), std::string::npos) << after;

    // A listed system links itself in over IPv6, from its address at the XRF port.
    Udp xrf_in(XRF_INBOUND, xrf);
    ASSERT_TRUE(xrf_in.ok());
    xrf_in.send(xrf_request("XRF906  ", 'B', 'A'), ENGINE6, xrf);
    EXPECT_EQ(next_of(xrf_in, 14), xrf_reply("XRF906  ", 'B', 'A', "ACK"));
    EXPECT_NE(status_showing("A,XRF906  ,B,fd00:7a1::15,").find("A,XRF906  ,B,fd00:7a1::15,"), std::string::npos);

    ASSERT_EQ(kill(c.pid(), SIGTERM), 0);
    EXPECT_EQ(c.wait_exit(), 0);
    EXPECT_EQ(next_of(xrf_in, 11), xrf_request("TE1ST   ", 'A', ' ')) << "unlinked on the way out";
    EXPECT_TRUE(c.wait_for("Closed RMT_DCS_PORT on IPv6\n")) << c.output();
}

}  // namespace
