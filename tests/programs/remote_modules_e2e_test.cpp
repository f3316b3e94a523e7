// SPDX-License-Identifier: GPL-2.0-or-later
// Reflectors serve up to 26 modules: the console program links its modules to modules D and
// J of the stand-in DCS reflector by the RF command, and streams flow both ways on them.
#include <signal.h>

#include <cstring>
#include <string>

#include "child_process.h"
#include "core/frames.h"
#include "fixture.h"
#include "frame_helpers.h"
#include "local_side.h"

namespace {

// Drives the console program and a fake reflector as separate processes, while UDP sockets in the
// test play the local gateway and a client of the reflector. Each round links one local module by
// a radio command, joins a client to the same remote module, then sends three voice frames from
// either end and checks names and sequence bytes at the other. Links from an earlier round stay
// up, so the rounds use different local modules, client addresses and stream ids.
const char *TALVEX = TALVEX_BINARY_DIR "/console/talvex";
const char *FAKE_DCS = TALVEX_SOURCE_DIR "/tools/fake-dcs-system";

}  // namespace

TEST(RemoteModules, LinksToModulesBeyondCCarryStreamsBothWays) {
    const std::string dir = make_temp_dir("talvex_remote_modules");
    ASSERT_FALSE(dir.empty());
    // The same DCS port number goes into the configuration, the gateway list and the reflector's
    // bind address; these must agree for the link to come up.
    const int dcs = free_port(), rptr = free_port(), g2 = free_port();
    write_file(dir + "/talvex.cfg", config_text({{"RMT_DCS_PORT", std::to_string(dcs)}}, dir, free_port(),
                                                free_port(), rptr, g2));
    write_file(dir + "/gwys.txt", "DCS001 127.0.0.2 " + std::to_string(dcs) + "\n");
    Udp gateway("127.0.0.1", g2);
    ASSERT_TRUE(gateway.ok());
    Child reflector;
    ASSERT_TRUE(reflector.start({FAKE_DCS, "--bind", "127.0.0.2:" + std::to_string(dcs)}, true));
    ASSERT_TRUE(reflector.wait_for("fake DCS system DCS001 on")) << reflector.output();
    Child c;
    ASSERT_TRUE(c.start({TALVEX, dir + "/talvex.cfg"}));
    // UDP does not queue for a port that is not bound yet, so no command is sent before the
    // program reports its loop.
    ASSERT_TRUE(c.wait_for("entering processing loop")) << c.output();

    const struct {
        char local, remote;
        const char *client_ip;
        uint8_t sid;
    } cases[] = {{'A', 'D', "127.0.0.3", 0x31}, {'C', 'J', "127.0.0.4", 0x41}};
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(1, k.local) + " to " + k.remote);
        DstrHeader cmd;
        cmd.module = k.local;
        // Gives the eight characters DCS001DL in the first round: system, remote module, then L
        // for link.
        cmd.ur = std::string("DCS001") + k.remote + "L";
        cmd.sid[0] = k.sid;
        gateway.send(dstr_header(cmd), "127.0.0.1", rptr);
        // Bit 0x40 marks the last frame, so the command's stream is just a header and one closing
        // frame.
        gateway.send(dstr_voice(cmd.sid, 0x40), "127.0.0.1", rptr);
        ASSERT_TRUE(c.wait_for(std::string("Connected from: [DCS001  ] ") + k.remote + "\n")) << c.output();
        ASSERT_TRUE(reflector.wait_for(std::string("TE1ST   ") + k.local + " linked to module " + k.remote))
            << reflector.output();

        // A client of that module of the reflector.
        Udp client(k.client_ip, 0);
        ASSERT_TRUE(client.ok());
        // The request has a fixed length: name in bytes 0 to 7, the client's own module at 8, the
        // wanted module at 9, the reflector's name from 11, and zeros elsewhere.
        Bytes connect(519, 0);
        std::memcpy(connect.data(), "N0CLNT A", 8);
        connect[8] = 'A';
        connect[9] = k.remote;
        std::memcpy(&connect[11], "DCS001  ", 8);
        client.send(connect, "127.0.0.2", dcs);
        ASSERT_EQ(collect(client, 14, 1, 3000), std::vector<Bytes>{dcs_reply("N0CLNT", 'A', k.remote, "ACK")});

        // The local module's stream reaches the client, naming the reflector's module.
        DstrHeader local;
        local.module = k.local;
        // Ids count up from the command's: 0x31, then 0x32 here and 0x33 for the client's talk,
        // which keeps the round's streams apart.
        local.sid[0] = static_cast<uint8_t>(k.sid + 1);
        gateway.send(dstr_header(local), "127.0.0.1", rptr);
        for (uint8_t seq : {0x00, 0x01, 0x42}) gateway.send(dstr_voice(local.sid, seq), "127.0.0.1", rptr);
        const auto frames = collect(client, 100, 3, 3000);
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(field(frames[0], 7), std::string("DCS001 ") + k.remote);
        EXPECT_EQ(field(frames[0], 15), std::string("TE1ST  ") + k.local);
        EXPECT_EQ(frames[2][45], 0x42);

        // The client talks: the local module's air gets it, named as the local repeater's.
        gateway.drain(50);
        DcsFrame talk;
        talk.rpt2 = std::string("DCS001 ") + k.remote;
        talk.rpt1 = "N0CLNT A";
        talk.my = "N0CLNT  ";
        talk.sid[0] = static_cast<uint8_t>(k.sid + 2);
        // The mask strips the end flag: 0x42 & 0x1F is 2, while seq itself still carries 0x40.
        for (uint8_t seq : {0x00, 0x01, 0x42}) client.send(dcs_frame(talk, seq, seq & 0x1F), "127.0.0.2", dcs);
        const auto hdr = collect(gateway, 56, 1, 3000);
        ASSERT_EQ(hdr.size(), 1u);
        EXPECT_EQ(field(hdr[0], DSVT_RPT2), std::string("TE1ST  ") + k.local);
        const auto voice = collect(gateway, 27, 3, 3000);
        ASSERT_EQ(voice.size(), 3u);
        EXPECT_EQ(voice[2][DSVT_SEQ], 0x42);
    }
    ASSERT_EQ(kill(c.pid(), SIGTERM), 0);
    EXPECT_EQ(c.wait_exit(), 0);
    remove_temp_dir(dir);
}
