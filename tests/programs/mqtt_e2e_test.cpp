// SPDX-License-Identifier: GPL-2.0-or-later
// The console program publishing to a real mosquitto, as a site's dashboard sees it: the
// state, link and stream events, the retained status, the orderly stop and the last will;
// and relaying that never waits for a broker that is missing, comes up late or dies.
#include <signal.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "child_process.h"
#include "core/frames.h"
#include "fixture.h"
#include "frame_helpers.h"
#include "local_side.h"
#include "mqtt_broker.h"
#include "reports/mqtt.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const char *TALVEX = TALVEX_BINARY_DIR "/console/talvex";

// A message on topic (under "talvex/"); for "json", one whose event of kind holds every
// field of want.
std::function<bool(const MqttMessage &)> on(const std::string &leaf, const std::string &payload = "") {
    return [=](const MqttMessage &m) { return m.topic == "talvex/" + leaf && (payload.empty() || m.payload == payload); };
}
std::function<bool(const MqttMessage &)> event(const char *kind, const json &want) {
    return [=](const MqttMessage &m) {
        if (m.topic != "talvex/json") return false;
        const json j = json::parse(m.payload, nullptr, false);
        if (!j.contains(kind)) return false;
        for (auto it = want.begin(); it != want.end(); ++it)
            if (!j[kind].contains(it.key()) || j[kind][it.key()] != it.value()) return false;
        return true;
    };
}

class MqttEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir("talvex_mqtt");
        ASSERT_FALSE(dir.empty());
        xrf = free_port();
        rptr = free_port();
        g2 = free_port();
        write_file(dir + "/gwys.txt", "XRF123 127.0.0.2 " + std::to_string(xrf) + "\n");
    }
    void TearDown() override { remove_temp_dir(dir); }

    void write_config(int broker_port, const std::map<std::string, std::string> &more = {}) {
        std::map<std::string, std::string> over = {{"MQTT_HOST", "127.0.0.1"},
                                                   {"MQTT_PORT", std::to_string(broker_port)}};
        over.insert(more.begin(), more.end());
        write_file(dir + "/talvex.cfg", config_text(over, dir, xrf, free_port(), rptr, g2));
    }

    std::string dir;
    int xrf = 0, rptr = 0, g2 = 0;
};

TEST_F(MqttEndToEnd, PublishesTheSiteAsItChangesAndGoesOfflineEitherWay) {
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.output();
    Subscriber sub(broker.port(), "talvex/#");
    ASSERT_TRUE(sub.subscribed());
    Udp reflector("127.0.0.2", xrf), gateway("127.0.0.1", g2);
    ASSERT_TRUE(reflector.ok() && gateway.ok());
    write_config(broker.port());

    Child c({TALVEX, dir + "/talvex.cfg"});
    MqttMessage m;
    ASSERT_TRUE(sub.next(on("state", "online"), m)) << sub.dump() << (c.read_pending(), c.output());

    // A link asked for on the air: linking, then linked once the reflector answers.
    DstrHeader cmd;
    cmd.ur = "XRF123AL";
    cmd.my = "N0ASK   ";
    gateway.send(dstr_header(cmd), "127.0.0.1", rptr);
    gateway.send(dstr_voice(cmd.sid, SEQ_END), "127.0.0.1", rptr);
    const json link = {{"module", "B"}, {"target", "XRF123"}, {"target_module", "A"}, {"protocol", "XRF"},
                       {"peer", "127.0.0.2:" + std::to_string(xrf)}, {"reason", "rf"}, {"requested_by", "N0ASK"}};
    json want = link;
    want["action"] = "linking";
    ASSERT_TRUE(sub.next(event("link", want), m)) << sub.dump();
    const Bytes request = reflector.recv(5000);
    ASSERT_EQ(request, xrf_request("TE1ST   ", 'B', 'A'));
    reflector.send(xrf_reply("TE1ST   ", 'B', 'A', "ACK"), "127.0.0.1", xrf);
    want["action"] = "linked";
    ASSERT_TRUE(sub.next(event("link", want), m)) << sub.dump();

    // A local stream: its start and its end, with its callsign.
    DstrHeader h;
    h.sid[0] = 0x77;
    h.my = "N0TALK  ";
    h.sfx = "HT  ";
    gateway.send(dstr_header(h), "127.0.0.1", rptr);
    for (uint8_t seq = 0; seq < 5; ++seq) gateway.send(dstr_voice(h.sid, seq == 4 ? (seq | SEQ_END) : seq), "127.0.0.1", rptr);
    ASSERT_TRUE(sub.next(event("stream", {{"action", "start"}, {"my", "N0TALK"}, {"source", "local"}, {"suffix", "HT"}}), m))
        << sub.dump();
    ASSERT_TRUE(sub.next(event("stream", {{"action", "end"}, {"my", "N0TALK"}, {"frames", 5}}), m)) << sub.dump();

    // A dashboard that starts now gets the state and the status naming the link.
    {
        Subscriber late(broker.port(), "talvex/#");
        ASSERT_TRUE(late.next(on("state", "online"), m)) << late.dump();
        EXPECT_TRUE(m.retained);
        ASSERT_TRUE(late.next(on("status"), m)) << late.dump();
        EXPECT_TRUE(m.retained);
        const json status = json::parse(m.payload);
        EXPECT_EQ(status["modules"][1]["link"]["remote"], "XRF123") << status;
        EXPECT_EQ(status["modules"][1]["link"]["state"], "connected") << status;
    }

    // An orderly stop: the link ends for the shutdown, then the site is offline.
    kill(c.pid(), SIGTERM);
    want = link;
    want["action"] = "unlinked";
    want["reason"] = "shutdown";
    want.erase("requested_by");
    ASSERT_TRUE(sub.next(event("link", want), m)) << sub.dump();
    ASSERT_TRUE(sub.next(on("state", "offline"), m)) << sub.dump();
    EXPECT_EQ(c.wait_exit(), 0) << c.output();

    // Killed: the broker sends the last will.
    Child k({TALVEX, dir + "/talvex.cfg"});
    ASSERT_TRUE(sub.next(on("state", "online"), m)) << sub.dump();
    kill(k.pid(), SIGKILL);
    k.wait_exit();
    ASSERT_TRUE(sub.next(on("state", "offline"), m)) << sub.dump();
    Subscriber after(broker.port(), "talvex/state");
    ASSERT_TRUE(after.next(on("state"), m));
    EXPECT_EQ(m.payload, "offline");
    EXPECT_TRUE(m.retained);
}

// A stream from the linked reflector, every frame of it checked at the local gateway in
// order: the relay never waits for the broker.
void relay_one_stream(Udp &reflector, Udp &gateway, int xrf, uint8_t sid) {
    SCOPED_TRACE(sid);
    const Bytes h = cq_header(sid, 0x01, "XRF123 A", "XRF123 G", "N0FAR   ", nullptr);
    reflector.send(h, "127.0.0.1", xrf);
    constexpr int FRAMES = 50;
    for (int i = 0; i < FRAMES; ++i) {
        Bytes v = dsvt_frame(DSVT_VOICE_LEN, FRAME_TYPE_VOICE, sid, 0x01,
                             static_cast<uint8_t>(i % 21 | (i == FRAMES - 1 ? SEQ_END : 0)));
        v[DSVT_VOICE] = static_cast<uint8_t>(i);
        reflector.send(v, "127.0.0.1", xrf);
    }
    Bytes got = gateway.recv(5000);
    ASSERT_EQ(got.size(), static_cast<size_t>(DSVT_HEADER_LEN));
    for (int i = 0; i < FRAMES; ++i) {
        got = gateway.recv(5000);
        ASSERT_EQ(got.size(), static_cast<size_t>(DSVT_VOICE_LEN)) << "frame " << i;
        EXPECT_EQ(got[DSVT_VOICE], i) << "in order";
    }
}

TEST_F(MqttEndToEnd, RelayingGoesOnWhileTheBrokerIsAbsentComesUpAndDies) {
    Udp reflector("127.0.0.2", xrf), gateway("127.0.0.1", g2);
    ASSERT_TRUE(reflector.ok() && gateway.ok());
    Broker broker;  // not started yet
    write_config(broker.port(), {{"LINK_AT_STARTUP", "BXRF123A"}});
    Child c({TALVEX, dir + "/talvex.cfg"});
    ASSERT_EQ(reflector.recv(5000), xrf_request("TE1ST   ", 'B', 'A'));
    reflector.send(xrf_reply("TE1ST   ", 'B', 'A', "ACK"), "127.0.0.1", xrf);
    ASSERT_TRUE(c.wait_for("Connected from: [XRF123  ] A\n")) << c.output();
    const std::string at = "127.0.0.1:" + std::to_string(broker.port());
    ASSERT_TRUE(c.wait_for("MQTT: cannot connect to " + at)) << c.output();
    reflector.drain(20);
    relay_one_stream(reflector, gateway, xrf, 1);

    // The broker comes up while a stream goes through; talvex connects within its pauses.
    ASSERT_TRUE(broker.start()) << broker.output();
    relay_one_stream(reflector, gateway, xrf, 2);
    ASSERT_TRUE(c.wait_for("MQTT: connected to " + at + "\n", (MQTT_RETRY_MAX_S + 5) * 1000)) << c.output();
    Subscriber sub(broker.port(), "talvex/#");
    ASSERT_TRUE(sub.subscribed());
    relay_one_stream(reflector, gateway, xrf, 3);
    MqttMessage m;
    EXPECT_TRUE(sub.next(event("stream", {{"action", "end"}, {"my", "N0FAR"}, {"frames", 50}}), m)) << sub.dump();

    // It dies mid-run.
    broker.kill_now();
    ASSERT_TRUE(c.wait_for("MQTT: connection lost, retrying\n")) << c.output();
    relay_one_stream(reflector, gateway, xrf, 4);
    relay_one_stream(reflector, gateway, xrf, 5);

    kill(c.pid(), SIGTERM);
    EXPECT_EQ(c.wait_exit(), 0) << c.output();
    EXPECT_EQ(c.output().find("MQTT: connection lost"), c.output().rfind("MQTT: connection lost")) << "said once";
}

}  // namespace
