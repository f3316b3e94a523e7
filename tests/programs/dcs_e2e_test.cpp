// SPDX-License-Identifier: GPL-2.0-or-later
// The console program and the stand-in DCS reflector tools/fake-dcs-system, as a site
// sees a DCS link: linked by the RF command, held by keepalives past the reflector's and
// our own 30 s, a local stream reaching a client of the reflector's module with valid
// header fields, the client's stream reaching the gateway with a valid header checksum,
// and the RF unlink, after which the reflector lets the site go.
#include <arpa/inet.h>
#include <signal.h>

#include <cstring>
#include <string>

#include "child_process.h"
#include "core/frames.h"
#include "fixture.h"
#include "frame_helpers.h"
#include "local_side.h"

namespace {

const char *TALVEX = TALVEX_BINARY_DIR "/console/talvex";
const char *FAKE_DCS = TALVEX_SOURCE_DIR "/tools/fake-dcs-system";


class DcsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir("talvex_dcs_e2e");
        ASSERT_FALSE(dir.empty());
        dcs = free_port();
        rptr = free_port();
        g2 = free_port();
        write_file(dir + "/talvex.cfg", config_text({{"QSO_DETAILS", "Y"}, {"RMT_DCS_PORT", std::to_string(dcs)}}, dir,
                                                    free_port(), free_port(), rptr, g2));
        write_file(dir + "/gwys.txt", "DCS001 127.0.0.2 " + std::to_string(dcs) + "\n");
    }
    void TearDown() override { remove_temp_dir(dir); }

    std::string dir;
    int dcs = 0, rptr = 0, g2 = 0;
};

TEST_F(DcsEndToEnd, LinkByRfCommandHoldStreamsBothWaysAndUnlink) {
    Udp gateway("127.0.0.1", g2);
    Udp client("127.0.0.3", 0);
    ASSERT_TRUE(gateway.ok() && client.ok());
    Child reflector;
    ASSERT_TRUE(reflector.start({FAKE_DCS, "--bind", "127.0.0.2:" + std::to_string(dcs)}, true));
    ASSERT_TRUE(reflector.wait_for("fake DCS system DCS001 on")) << reflector.output();
    Child c;
    ASSERT_TRUE(c.start({TALVEX, dir + "/talvex.cfg", dir + "/talvex.log"}));
    ASSERT_TRUE(c.wait_for("entering processing loop")) << c.output();

    // "DCS001CL" on module B.
    DstrHeader cmd;
    cmd.ur = "DCS001CL";
    cmd.sid[0] = 0x01;
    gateway.send(dstr_header(cmd), "127.0.0.1", rptr);
    gateway.send(dstr_voice(cmd.sid, 0x40), "127.0.0.1", rptr);
    ASSERT_TRUE(c.wait_for("Connected from: [DCS001  ] C\n")) << c.output() << reflector.output();
    EXPECT_TRUE(reflector.wait_for("TE1ST   B linked to module C (talvex " + std::string(ENGINE_VERSION) + ")"))
        << reflector.output();

    // Held past both sides' 30 s by the keepalives alone.
    ASSERT_TRUE(reflector.wait_for("TE1ST   B keepalives: 40", 60000)) << reflector.output();
    c.read_pending();
    EXPECT_EQ(c.output().find("Unlinked from"), std::string::npos) << c.output();
    EXPECT_EQ(reflector.output().find("dropped"), std::string::npos) << reflector.output();
    const std::string status = read_file(dir + "/status.txt");
    EXPECT_NE(status.find("B,DCS001  ,C,127.0.0.2,"), std::string::npos) << status;

    // A client of the reflector's module C.
    const Bytes connect = dcs_client_connect("N0CLNT A", 'A', 'C', "DCS001  ");
    client.send(connect, "127.0.0.2", dcs);
    EXPECT_EQ(collect(client, 14, 1, 3000), std::vector<Bytes>{dcs_reply("N0CLNT", 'A', 'C', "ACK")});

    // A transmission on module B reaches the client as 100-byte frames with valid fields.
    DstrHeader local;
    gateway.send(dstr_header(local), "127.0.0.1", rptr);
    for (uint8_t seq : {0x00, 0x01, 0x02, 0x43}) gateway.send(dstr_voice(local.sid, seq), "127.0.0.1", rptr);
    const auto frames = collect(client, 100, 4, 3000);
    ASSERT_EQ(frames.size(), 4u);
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const Bytes &f = frames[i];
        EXPECT_EQ(field(f, 0, 4), "0001");
        EXPECT_EQ(field(f, 7), "DCS001 C");
        EXPECT_EQ(field(f, 15), "TE1ST  B");
        EXPECT_EQ(field(f, 23), "CQCQCQ  ");
        EXPECT_EQ(field(f, 31), "N0USR   ");
        EXPECT_EQ(field(f, 39, 4), "ID51");
        EXPECT_EQ(f[43], local.sid[0]);
        EXPECT_EQ(f[44], local.sid[1]);
        EXPECT_EQ(f[58] | f[59] << 8 | f[60] << 16, static_cast<int>(i));
        EXPECT_EQ(f[61], 0x01);
    }
    EXPECT_EQ(frames[3][45], 0x43);
    EXPECT_TRUE(reflector.wait_for("stream 18,52 ended: seq=3 counter=3")) << reflector.output();
    EXPECT_NE(reflector.output().find("to module C: flags=000000 rpt2=[DCS001 C] rpt1=[TE1ST  B] ur=[CQCQCQ  ] "
                                      "my=[N0USR   ] sfx=[ID51] counter=0, fields valid"),
              std::string::npos)
        << reflector.output();

    // The client talks: the gateway gets the stream on module B, its header with a valid checksum.
    gateway.drain(50);
    DcsFrame talk;
    talk.rpt2 = "DCS001 C";
    talk.rpt1 = "N0CLNT A";
    talk.my = "N0CLNT  ";
    talk.sid[0] = 0x61;
    talk.sid[1] = 0x2B;
    for (uint8_t seq : {0x00, 0x01, 0x42}) client.send(dcs_frame(talk, seq, seq & 0x1F), "127.0.0.2", dcs);
    const Bytes hdr = collect(gateway, 56, 1, 3000).at(0);
    EXPECT_EQ(field(hdr, DSVT_RPT2), "TE1ST  B");
    EXPECT_EQ(field(hdr, DSVT_RPT1), "TE1ST  G");
    EXPECT_EQ(field(hdr, DSVT_MY), "N0CLNT  ");
    const uint16_t crc = crc_bitwise(&hdr[DSVT_FLAGS], DSVT_CRC - DSVT_FLAGS);
    EXPECT_EQ(hdr[DSVT_CRC], crc & 0xFF);
    EXPECT_EQ(hdr[DSVT_CRC + 1], crc >> 8);
    const auto voice = collect(gateway, 27, 3, 3000);
    ASSERT_EQ(voice.size(), 3u);
    EXPECT_EQ(voice[2][DSVT_SEQ], 0x42);
    EXPECT_TRUE(c.wait_for("END from remote g2: streamID=97,43, 100 bytes from IP=127.0.0.2\n")) << c.output();

    // RF unlink: the 19-byte unlink, and the reflector lets the site go.
    DstrHeader unlink;
    unlink.ur = "       U";
    unlink.sid[0] = 0x02;
    gateway.send(dstr_header(unlink), "127.0.0.1", rptr);
    gateway.send(dstr_voice(unlink.sid, 0x40), "127.0.0.1", rptr);
    EXPECT_TRUE(c.wait_for("Unlinked from [DCS001  ] mod C\n")) << c.output();
    EXPECT_TRUE(reflector.wait_for("TE1ST   B unlinked")) << reflector.output();

    ASSERT_EQ(kill(c.pid(), SIGTERM), 0);
    EXPECT_EQ(c.wait_exit(), 0);
    EXPECT_TRUE(c.wait_for("Closed RMT_DCS_PORT\n")) << c.output();
    EXPECT_EQ(read_file(dir + "/status.txt"), "");
}

}  // namespace
