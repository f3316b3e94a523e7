// SPDX-License-Identifier: GPL-2.0-or-later
// Links that come back, end to end: the console program linked through netimpair to a
// stand-in reflector of each protocol, with and without a home. After a total outage
// longer than the link's time-out the link is back within 10 s of the path's return;
// after the reflector is restarted, within 10 s of its return; and a REF link holds at
// 50 % loss against a system that drops clients silent for 10 s.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "fixture.h"
#include "links/link_record.h"
#include "links/relink.h"

namespace {

const char *TALVEX = TALVEX_BINARY_DIR "/console/talvex";
const char *NETIMPAIR = TALVEX_BINARY_DIR "/tools/netimpair";
// The reflector's side of the path: the stand-ins listen here, netimpair passes our
// datagrams on from its own address, where talvex's gateway list has the system.
const char *PEER_IP = "127.0.0.6";
const char *PATH_IP = "127.0.0.9";

struct Protocol {
    const char *name;
    const char *fake;   // the stand-in's program
    const char *call;   // its callsign in the gateway list, 6 characters
    const char *linked; // talvex's line once the first link is up
};
const Protocol PROTOCOLS[] = {
    {"XRF", TALVEX_SOURCE_DIR "/tools/fake-xrf-system", "XRF001", "Connected from:"},
    {"REF", TALVEX_SOURCE_DIR "/tools/fake-ref-system", "REF001", "Login OK to call REF001   mod A\n"},
    {"DCS", TALVEX_SOURCE_DIR "/tools/fake-dcs-system", "DCS001", "Connected from: [DCS001  ] A\n"},
};

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

class LinkOutage : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir("talvex_outage_e2e");
        ASSERT_FALSE(dir.empty());
        xrf = free_port();
        ref = free_port();
        dcs = free_port();
        peer = free_port();
        control = free_port();
    }
    void TearDown() override {
        talvex.reset();
        path.reset();
        reflector.reset();
        remove_temp_dir(dir);
    }

    int port_of(const Protocol &p) const { return p.name[0] == 'X' ? xrf : p.name[0] == 'R' ? ref : dcs; }

    // The stand-in, listening where netimpair sends to.
    void start_reflector(const Protocol &p, const std::vector<std::string> &extra = {}) {
        std::vector<std::string> args = {p.fake, "--bind", std::string(PEER_IP) + ":" + std::to_string(peer)};
        if (p.name[0] != 'R') args.insert(args.end(), {"--name", p.call});
        args.insert(args.end(), extra.begin(), extra.end());
        reflector = std::make_unique<Child>();
        ASSERT_TRUE(reflector->start(args, true));
        ASSERT_TRUE(reflector->wait_for(" on ")) << reflector->output();
    }
    // netimpair between talvex and the stand-in; the system is listed at its address.
    void start_path(const Protocol &p, const std::vector<std::string> &extra = {}) {
        const std::string at = std::string(PATH_IP) + ":" + std::to_string(port_of(p));
        std::vector<std::string> args = {NETIMPAIR, "--listen", at, "--peer",
                                         std::string(PEER_IP) + ":" + std::to_string(peer), "--upstream",
                                         std::string(PATH_IP) + ":0", "--control",
                                         "127.0.0.1:" + std::to_string(control)};
        args.insert(args.end(), extra.begin(), extra.end());
        path = std::make_unique<Child>();
        ASSERT_TRUE(path->start(args, true));
        ASSERT_TRUE(path->wait_for("netimpair: ready\n")) << path->output();
    }
    // talvex, module B linked to module A of the system: by its home or at start-up.
    void start_talvex(const Protocol &p, bool home) {
        const std::string target = std::string(p.call) + "A";
        std::map<std::string, std::string> keys = {{"RMT_DCS_PORT", std::to_string(dcs)}};
        if (home)
            keys["HOME_B"] = target;
        else
            keys["LINK_AT_STARTUP"] = "B" + target;
        write_file(dir + "/talvex.cfg", config_text(keys, dir, xrf, ref, free_port(), free_port()));
        write_file(dir + "/gwys.txt",
                   std::string(p.call) + " " + PATH_IP + " " + std::to_string(port_of(p)) + "\n");
        talvex = std::make_unique<Child>();
        ASSERT_TRUE(talvex->start({TALVEX, dir + "/talvex.cfg"}, true));
        ASSERT_TRUE(talvex->wait_for(p.linked, 15000)) << talvex->output() << reflector->output();
    }
    // One command to netimpair; its one-line answer.
    std::string ask(const std::string &cmd) {
        control_socket.send(bytes_of(cmd), "127.0.0.1", control);
        const Bytes b = control_socket.recv(3000);
        return std::string(b.begin(), b.end());
    }
    std::string lost(const Protocol &p) const {
        return std::string("Module B lost its link to [") + p.call + "  ] A, trying again in ";
    }
    std::string back(const Protocol &p) const {
        return std::string("Module B linked to [") + p.call + "  ] A again after ";
    }
    // Waits for the link to come back; the seconds it took from `since`, or -1.
    double back_within(const Protocol &p, std::chrono::steady_clock::time_point since, int ms) {
        if (!talvex->wait_for(back(p), ms)) return -1;
        return seconds_since(since);
    }
    void report(const char *what, double s) {
        RecordProperty(what, std::to_string(s));
        std::printf("%s: %.1f s\n", what, s);
    }

    std::string dir;
    int xrf = 0, ref = 0, dcs = 0, peer = 0, control = 0;
    Udp control_socket{"127.0.0.1", 0};
    std::unique_ptr<Child> reflector, path, talvex;
};

struct Run {
    const Protocol *p;
    bool home;
};
void PrintTo(const Run &r, std::ostream *os) { *os << r.p->name << (r.home ? " with a home" : " without a home"); }
std::string run_name(const ::testing::TestParamInfo<Run> &i) {
    return std::string(i.param.p->name) + (i.param.home ? "WithAHome" : "WithoutAHome");
}
std::vector<Run> runs() {
    std::vector<Run> r;
    for (const Protocol &p : PROTOCOLS)
        for (bool home : {true, false}) r.push_back({&p, home});
    return r;
}

class LinkOutageOf : public LinkOutage, public ::testing::WithParamInterface<Run> {};

TEST_P(LinkOutageOf, OutageLongerThanTheTimeOutIsOverWithin10sOfThePathsReturn) {
    const Protocol &p = *GetParam().p;
    start_reflector(p);
    start_path(p);
    start_talvex(p, GetParam().home);

    ASSERT_EQ(ask("outage on"), "ok\n");
    const auto cut = std::chrono::steady_clock::now();
    ASSERT_TRUE(talvex->wait_for(lost(p), 20000)) << talvex->output();
    // Past the time-out, and a try is out into the dead path.
    ASSERT_TRUE(talvex->wait_for(std::string("Module B linking to [") + p.call + "  ] A again, try 1\n", 10000))
        << talvex->output();
    EXPECT_GT(seconds_since(cut), link_silence_seconds(link_proto::xrf));
    ASSERT_EQ(ask("outage off"), "ok\n");
    const double s = back_within(p, std::chrono::steady_clock::now(), 10000);
    EXPECT_GE(s, 0) << talvex->output() << reflector->output();
    report("back after the outage", s);
}

// Restarted: gone long enough for talvex to notice, then back.
TEST_P(LinkOutageOf, RestartedReflectorHasItsLinkBackWithin10sOfItsReturn) {
    const Protocol &p = *GetParam().p;
    start_reflector(p);
    start_path(p);
    start_talvex(p, GetParam().home);

    reflector.reset();
    ASSERT_TRUE(talvex->wait_for(lost(p), 20000)) << talvex->output();
    start_reflector(p);
    const double s = back_within(p, std::chrono::steady_clock::now(), 10000);
    EXPECT_GE(s, 0) << talvex->output() << reflector->output();
    report("back after the restart", s);
}

INSTANTIATE_TEST_SUITE_P(Protocols, LinkOutageOf, ::testing::ValuesIn(runs()), run_name);

// An outage that outlasts a whole try: the path comes back during the pause before the
// next one, which is still short enough.
TEST_F(LinkOutage, OutageOutlastingATryIsOverWithin10sOfThePathsReturn) {
    const Protocol &p = PROTOCOLS[0];
    start_reflector(p);
    start_path(p);
    start_talvex(p, false);
    ASSERT_EQ(ask("outage on"), "ok\n");
    ASSERT_TRUE(talvex->wait_for(lost(p), 20000)) << talvex->output();
    ASSERT_TRUE(talvex->wait_for("Link from mod B to [XRF001  ] mod A not answered\n", (LINK_COUNTDOWN + 10) * 1000))
        << talvex->output();
    ASSERT_EQ(ask("outage off"), "ok\n");
    const double s = back_within(p, std::chrono::steady_clock::now(), 10000);
    EXPECT_GE(s, 0) << talvex->output() << reflector->output();
    report("back after an outage past the first try", s);
}

// Restarted at once: the new reflector does not know the link, so talvex learns of it
// only from the silence; it is back within the time-out and the first pause.
TEST_F(LinkOutage, ReflectorRestartedAtOnceHasItsLinkBackAfterTheTimeOut) {
    const Protocol &p = PROTOCOLS[0];
    start_reflector(p);
    start_path(p);
    start_talvex(p, true);
    reflector.reset();
    start_reflector(p);
    const int bound_ms = link_silence_seconds(link_proto::xrf) * 1000 + RETRY_FIRST_MS + 3000;
    const double s = back_within(p, std::chrono::steady_clock::now(), bound_ms);
    EXPECT_GE(s, 0) << talvex->output() << reflector->output();
    report("back after a restart at once", s);
}

// Half of everything lost, both ways, against a system that forgets a client silent for
// 10 s: our own keepalives and the answers to its own keep both sides' time-outs away.
TEST_F(LinkOutage, RefLinkHoldsAtHalfLossAgainstASystemThatDropsSilentClients) {
    const Protocol &p = PROTOCOLS[1];
    start_reflector(p, {"--drop-silent", "10"});
    start_path(p, {"--seed", "40"});
    start_talvex(p, false);
    ASSERT_EQ(ask("loss 50"), "ok\n");
    // Held for four of the system's time-outs: neither side lets the other go.
    EXPECT_FALSE(talvex->wait_for(lost(p), 40000)) << talvex->output();
    reflector->read_pending();
    EXPECT_EQ(reflector->output().find("client dropped"), std::string::npos) << reflector->output();
    // The path did lose half of it, either way.
    const std::string stats = ask("stats");
    for (const char *key : {"up_lost=", "down_lost="}) {
        const size_t at = stats.find(key);
        ASSERT_NE(at, std::string::npos) << stats;
        EXPECT_GT(std::stol(stats.substr(at + std::strlen(key))), 10) << stats;
    }
}

}  // namespace
