// SPDX-License-Identifier: GPL-2.0-or-later
// The console program with an access list, over real UDP: denied dongle users, links and
// streams kept out, allowed ones let in, and the list read again when it changes.
#include <signal.h>

#include <cstring>
#include <string>

#include "child_process.h"
#include "core/frames.h"
#include "fixture.h"
#include "frame_helpers.h"

namespace {

const char *TALVEX = TALVEX_BINARY_DIR "/console/talvex";

Bytes header_from(const char *my8, uint8_t sid0, uint8_t sid1) {
    return cq_header(sid0, sid1, "XRF123 A", "XRF123 G", my8, "E2E ");
}

Bytes voice_of(uint8_t sid0, uint8_t sid1, uint8_t seq) { return dsvt_frame(DSVT_VOICE_LEN, FRAME_TYPE_VOICE, sid0, sid1, seq); }

class AccessEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir("talvex_access");
        ASSERT_FALSE(dir.empty());
        xrf = free_port();
        ref = free_port();
        g2 = free_port();
        write_file(dir + "/access.txt", "# who may use the site\ndeny K1BAD\ndeny XRF666\ndeny 127.0.0.4\n");
        write_file(dir + "/gwys.txt", "XRF123 127.0.0.2 " + std::to_string(xrf) + "\nXRF666 127.0.0.3 " +
                                          std::to_string(xrf) + "\n");
    }
    void TearDown() override { remove_temp_dir(dir); }

    void write_config(const std::map<std::string, std::string> &over) {
        std::map<std::string, std::string> all = {{"ACCESS_LIST", dir + "/access.txt"}};
        for (const auto &kv : over) all[kv.first] = kv.second;
        write_file(dir + "/talvex.cfg", config_text(all, dir, xrf, ref, free_port(), g2));
    }

    std::string dir;
    int xrf = 0, ref = 0, g2 = 0;
};

TEST_F(AccessEndToEnd, DeniedUsersLinksAndStreamsStayOutAndAChangedListTakesEffect) {
    write_config({{"LINK_AT_STARTUP", "BXRF123A"}, {"QSO_DETAILS", "Y"}});
    Udp reflector("127.0.0.2", xrf);
    Udp denied_system("127.0.0.3", xrf);
    Udp gateway("127.0.0.1", g2);
    ASSERT_TRUE(reflector.ok() && denied_system.ok() && gateway.ok());

    Child c;
    ASSERT_TRUE(c.start({TALVEX, dir + "/talvex.cfg"}));
    ASSERT_TRUE(c.wait_for("Access list " + dir + "/access.txt: 3 rules")) << c.output();
    const auto requests = collect(reflector, 11, 1, 5000);
    ASSERT_EQ(requests.size(), 1u) << c.output();
    Bytes ack(requests[0].begin(), requests[0].begin() + 10);
    for (char ch : {'A', 'C', 'K', '\0'}) ack.push_back(static_cast<uint8_t>(ch));
    reflector.send(ack, "127.0.0.1", xrf);
    ASSERT_TRUE(c.wait_for("Connected from: [XRF123  ] A\n")) << c.output();

    // DONGLE-x: a denied callsign and a denied address are not registered; an allowed user is.
    Udp bad_call("127.0.0.1"), bad_addr("127.0.0.4"), user("127.0.0.5");
    bad_call.send(xrf_keepalive("K1BAD   "), "127.0.0.1", xrf);
    ASSERT_TRUE(c.wait_for("Dongle CALL=K1BAD   ,ip=127.0.0.1 denied by the access list")) << c.output();
    bad_addr.send(xrf_keepalive("N0ADDR  "), "127.0.0.1", xrf);
    ASSERT_TRUE(c.wait_for("Dongle CALL=N0ADDR  ,ip=127.0.0.4 denied by the access list")) << c.output();
    user.send(xrf_keepalive("N0GOOD  "), "127.0.0.1", xrf);
    ASSERT_TRUE(c.wait_for("new CALL=N0GOOD")) << c.output();
    EXPECT_EQ(c.output().find("new CALL=K1BAD"), std::string::npos);
    EXPECT_EQ(c.output().find("new CALL=N0ADDR"), std::string::npos);

    // DONGLE-p: a denied login is answered FAIL; a connect from a denied address gets no echo.
    Udp ref_user("127.0.0.1");
    ref_user.send(ref_login(bytes_of("K1BAD   ")), "127.0.0.1", ref);
    EXPECT_EQ(next_of(ref_user, 8), ref_login_reply("FAIL"));
    Udp ref_bad_addr("127.0.0.4");
    ref_bad_addr.send(REF_CONNECT_REQ, "127.0.0.1", ref);
    ASSERT_TRUE(c.wait_for("Inbound DONGLE-p connection from 127.0.0.4 denied by the access list")) << c.output();

    // An inbound XRF link from a listed but denied system: NAK.
    denied_system.send(xrf_request("XRF666  ", 'A', 'C'), "127.0.0.1", xrf);
    const Bytes nak = next_of(denied_system, 14);
    ASSERT_EQ(nak.size(), 14u) << c.output();
    EXPECT_EQ(std::string(nak.begin() + 10, nak.begin() + 13), "NAK");

    // Streams from the linked reflector: a denied MY and a blank MY never reach the gateway or
    // the user; the allowed stream after them is the first thing either sees.
    reflector.send(header_from("K1BAD   ", 0x11, 0x01), "127.0.0.1", xrf);
    for (uint8_t s : {0x00, 0x01, 0x42}) reflector.send(voice_of(0x11, 0x01, s), "127.0.0.1", xrf);
    Bytes blank = header_from("        ", 0x11, 0x02);
    std::memset(&blank[DSVT_MY + 4], 0, 4);
    header_crc(blank.data());
    reflector.send(blank, "127.0.0.1", xrf);
    for (uint8_t s : {0x00, 0x41}) reflector.send(voice_of(0x11, 0x02, s), "127.0.0.1", xrf);
    reflector.send(header_from("N0ABC   ", 0x11, 0x03), "127.0.0.1", xrf);
    reflector.send(voice_of(0x11, 0x03, 0x40), "127.0.0.1", xrf);
    for (Udp *u : {&gateway, &user}) {
        const Bytes h = next_of(*u, DSVT_HEADER_LEN);
        ASSERT_EQ(h.size(), static_cast<size_t>(DSVT_HEADER_LEN)) << c.output();
        EXPECT_EQ(field(h, DSVT_MY), "N0ABC   ");
        const Bytes v = next_of(*u, DSVT_VOICE_LEN);
        ASSERT_EQ(v.size(), static_cast<size_t>(DSVT_VOICE_LEN));
        EXPECT_EQ(v[DSVT_STREAMID + 1], 0x03) << "a voice frame of a dropped stream came through";
    }
    EXPECT_TRUE(c.wait_for("Stream from my=K1BAD    at 127.0.0.2:" + std::to_string(xrf) + " denied")) << c.output();
    EXPECT_TRUE(c.wait_for("Stream with a blank MY callsign from 127.0.0.2")) << c.output();

    // The list changes: the connected user it now denies goes, a user it now allows comes in.
    write_file(dir + "/access.txt", "deny N0GOOD\n");
    ASSERT_TRUE(c.wait_for("Dongle user N0GOOD   at 127.0.0.5 removed: denied by the access list", 4000))
            << c.output();
    Udp bad_call_again("127.0.0.1");
    bad_call_again.send(xrf_keepalive("K1BAD   "), "127.0.0.1", xrf);
    ASSERT_TRUE(c.wait_for("new CALL=K1BAD")) << c.output();

    // A bad line: named, and the last good list stays in force.
    write_file(dir + "/access.txt", "deny K1BAD\nblock N0GOOD  # a typo\n");
    ASSERT_TRUE(c.wait_for("access.txt line 2 invalid: [block] is not allow or deny; keeping the 1 rules read before",
                           4000))
            << c.output();
    user.send(xrf_keepalive("N0GOOD  "), "127.0.0.1", xrf);
    ASSERT_TRUE(c.wait_for("Dongle CALL=N0GOOD  ,ip=127.0.0.5 denied by the access list")) << c.output();

    kill(c.pid(), SIGTERM);
    EXPECT_EQ(c.wait_exit(), 0);
}

TEST_F(AccessEndToEnd, ALinkToADeniedSystemIsRefusedWithItsReason) {
    write_config({{"LINK_AT_STARTUP", "BXRF666A"}});
    Child c;
    ASSERT_TRUE(c.start({TALVEX, dir + "/talvex.cfg"}));
    ASSERT_TRUE(c.wait_for("XRF666   denied by the access list")) << c.output();
    kill(c.pid(), SIGTERM);
    EXPECT_EQ(c.wait_exit(), 0);
}

TEST_F(AccessEndToEnd, ABadLineRefusesTheConfigurationAtStartAndUnderCheck) {
    write_config({});
    write_file(dir + "/access.txt", "deny K1BAD\n\ndeny 203.0.113.7/24\n");
    const std::string why = "line 3 invalid: [203.0.113.7/24] has address bits set past its prefix length";
    for (bool check : {false, true}) {
        Child c;
        if (check)
            ASSERT_TRUE(c.start({TALVEX, "--check", dir + "/talvex.cfg"}));
        else
            ASSERT_TRUE(c.start({TALVEX, dir + "/talvex.cfg"}));
        EXPECT_TRUE(c.wait_for(why)) << c.output();
        EXPECT_EQ(c.wait_exit(), 2) << c.output();
    }
}

}  // namespace
