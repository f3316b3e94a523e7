// SPDX-License-Identifier: GPL-2.0-or-later
// A host with several addresses in each family and talvex bound to the wildcard of both
// (MY_TALVEX_IP=0.0.0.0, MY_TALVEX_IP6=::), tried as its peers see it: every answer,
// keepalive, stream frame and unlink leaves from the address the peer dialled; an outbound
// link keeps the address it started from when the kernel would now pick another (as when a
// temporary address takes over); dongle users from one IPv6 /64 count as one network; a
// link-local system keeps its interface.
//
// The console program runs in a network namespace of its own, joined to the test's by a
// veth pair, as a host on a network: an XRF system sends from the XRF port, which the
// engine's wildcard socket would hold on a shared loopback. tests/support/in_netns.sh runs this
// program in a private namespace; outside one, or where veth pairs cannot be made, every
// test skips.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "core/frames.h"
#include "fixture.h"
#include "frame_helpers.h"
#include "local_side.h"

namespace {

const char *TALVEX = TALVEX_BINARY_DIR "/console/talvex";
const char *TALVEXCTL = TALVEX_BINARY_DIR "/console/talvexctl";

// The local gateway, on the test's side; it stays IPv4.
const char *GATEWAY = "198.51.100.100";

// The engine's side (tv1) and the peers' (tv0). The engine reaches the peers by a route
// whose preferred source is its first address of the family: the kernel's choice.
const char *ENGINE_SIDE = R"(set -e
ip link set lo up
ip link set tv1 addrgenmode none
ip link set tv1 up
ip addr add 192.0.2.1/32 dev tv1
ip addr add 192.0.2.2/32 dev tv1
ip -6 addr add fd00:7a1:e::1/128 dev tv1 nodad
ip -6 addr add fd00:7a1:e::2/128 dev tv1 nodad
ip -6 addr add fe80::e1/64 dev tv1 nodad
ip route add 198.51.100.0/24 dev tv1 src 192.0.2.1
ip -6 route add fd00:7a1::/32 dev tv1 src fd00:7a1:e::1
)";
const char *PEER_SIDE = R"(set -e
ip link set tv0 addrgenmode none
ip link set tv0 up
for a in 11 15 21 22 23 31 32 33 34 35 36 41 100; do ip addr add 198.51.100.$a/32 dev tv0; done
for a in 11 15 21 22 23; do ip -6 addr add fd00:7a1:9::$a/128 dev tv0 nodad; done
for a in 1 2 3 4 5 6; do ip -6 addr add fd00:7a1:5::$a/128 dev tv0 nodad; done
ip -6 addr add fd00:7a1:6::1/128 dev tv0 nodad
ip -6 addr add fe80::77/64 dev tv0 nodad
ip route add 192.0.2.0/24 dev tv0
ip -6 route add fd00:7a1:e::/64 dev tv0
)";

// One family's addresses.
struct Family {
    const char *name;
    const char *first, *second;  // the engine's
    const char *xrf_system;      // a system we link to
    const char *xrf_inbound;     // a system linking itself in
    const char *dongle_x, *dongle_p, *dongle_at_first;
    const char *one_network[6];  // six addresses of one network: an IPv6 /64, IPv4 hosts
    const char *other_network;
    const char *peers_route;  // the engine's route to the peers, as `ip route` names it
    bool v6;
};
const Family IPV4{"IPv4",
                  "192.0.2.1",
                  "192.0.2.2",
                  "198.51.100.11",
                  "198.51.100.15",
                  "198.51.100.21",
                  "198.51.100.22",
                  "198.51.100.23",
                  {"198.51.100.31", "198.51.100.32", "198.51.100.33", "198.51.100.34", "198.51.100.35",
                   "198.51.100.36"},
                  "198.51.100.41",
                  "198.51.100.0/24",
                  false};
const Family IPV6{"IPv6",
                  "fd00:7a1:e::1",
                  "fd00:7a1:e::2",
                  "fd00:7a1:9::11",
                  "fd00:7a1:9::15",
                  "fd00:7a1:9::21",
                  "fd00:7a1:9::22",
                  "fd00:7a1:9::23",
                  {"fd00:7a1:5::1", "fd00:7a1:5::2", "fd00:7a1:5::3", "fd00:7a1:5::4", "fd00:7a1:5::5",
                   "fd00:7a1:5::6"},
                  "fd00:7a1:6::1",
                  "fd00:7a1::/32",
                  true};

void PrintTo(const Family &f, std::ostream *os) { *os << f.name; }

// A program's path as the shell would find it on PATH; empty when there is none.
std::string program(const std::string &name) {
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t colon = dirs.find(':', at);
        if (colon == std::string::npos) colon = dirs.size();
        const std::string p = dirs.substr(at, colon - at) + "/" + name;
        if (access(p.c_str(), X_OK) == 0) return p;
        at = colon + 1;
    }
    return "";
}

// Runs a program (found on PATH) to its end; true when it exits 0.
bool run(std::vector<std::string> args, std::string *output = nullptr) {
    args[0] = program(args[0]);
    Child c;
    if (args[0].empty() || !c.start(args, true)) return false;
    const int code = c.finish();
    if (output) *output = c.output();
    return code == 0;
}

// A fake peer that checks the sender of everything it receives: the engine at the address
// the peer dials and the port of the protocol it speaks. Anything else is a stray.
class Peer {
public:
    Peer(const char *ip, int port, const char *engine_ip, int engine_port)
        : udp_(ip, port), engine_ip_(engine_ip), engine_port_(engine_port) {
        peer_addr e;
        if (peer_parse(engine_ip, engine_port, e)) engine_ = peer_text(e);
    }
    bool ok() const { return udp_.ok() && !engine_.empty(); }
    void send(const Bytes &b) const { udp_.send(b, engine_ip_.c_str(), engine_port_); }
    Bytes recv(int ms) {
        Bytes b = udp_.recv(ms);
        if (!b.empty() && peer_text(udp_.last_peer) != engine_)
            strays_ += std::to_string(b.size()) + " bytes from " + peer_text(udp_.last_peer) + "\n";
        return b;
    }
    // Datagrams of one length until `want` came or ms pass; the others are checked and skipped.
    std::vector<Bytes> collect(size_t len, size_t want, int ms = 3000) {
        std::vector<Bytes> got;
        const int64_t end = now_ms() + ms;
        for (int64_t left = ms; got.size() < want && left > 0; left = end - now_ms()) {
            Bytes b = recv(static_cast<int>(left));
            if (b.size() == len) got.push_back(std::move(b));
        }
        return got;
    }
    Bytes next(size_t len, int ms = 3000) {
        auto got = collect(len, 1, ms);
        return got.empty() ? Bytes{} : got[0];
    }
    void drain(int quiet_ms = 100) {
        while (!recv(quiet_ms).empty()) {
        }
    }
    // What came from anywhere but the address dialled, one line each; empty when all was right.
    const std::string &strays() const { return strays_; }
    const std::string &name() const { return udp_.ip(); }

private:
    static int64_t now_ms() {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
    }
    Udp udp_;
    std::string engine_ip_;
    int engine_port_;
    std::string engine_;  // "address:port" as a sender is printed
    std::string strays_;
};

Bytes as_ref(const Bytes &dsvt) { return ref_sent(dsvt); }

// A dongle user's header for module m of the site, CQ.
Bytes user_header(char m, uint8_t sid0) {
    const std::string rpt2 = std::string("TE1ST  ") + m;
    return cq_header(sid0, 0x2C, rpt2.c_str(), "TE1ST  G", "N0DGP   ", nullptr);
}

// The engine in a network namespace of its own, joined to the test's by the veth pair
// tv0 (here) and tv1 (there).
class MultiAddress : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("TALVEX_PRIVATE_NETNS"))
            GTEST_SKIP() << "not in a private network namespace: run through tests/support/in_netns.sh as root";
        for (const char *p : {"ip", "unshare", "nsenter", "sh", "sleep"})
            if (program(p).empty()) GTEST_SKIP() << p << " is not installed";
        // A process that holds the engine's namespace; the engine joins it.
        ASSERT_TRUE(holder.start({program("unshare"), "-n", program("sh"), "-c", "echo ready; exec sleep 600"}, true));
        ASSERT_TRUE(holder.wait_for("ready")) << holder.output();
        pid = std::to_string(holder.pid());
        std::string why;
        if (!run({"ip", "link", "add", "tv0", "type", "veth", "peer", "name", "tv1", "netns", pid}, &why))
            GTEST_SKIP() << "no veth pair could be made here: " << why;
        veth = true;
        ASSERT_TRUE(run({"sh", "-c", PEER_SIDE}, &why)) << why;
        ASSERT_TRUE(engine_side(ENGINE_SIDE));

        dir = make_temp_dir("talvex_multi_address");
        ASSERT_FALSE(dir.empty());
        xrf = free_port();
        ref = free_port();
        rptr = free_port();
        g2 = free_port();
    }
    void TearDown() override {
        if (veth) run({"ip", "link", "del", "tv0"});
        remove_temp_dir(dir);
    }

    // Runs a shell script in the engine's namespace; true when it succeeds.
    bool engine_side(const std::string &script) {
        std::string out;
        const bool ok = run({"nsenter", "-t", pid, "-n", "sh", "-c", script}, &out);
        if (!ok) ADD_FAILURE() << script << "\n" << out;
        return ok;
    }

    // Starts the console program bound to the wildcard of both families, with the gateway
    // list given, and waits for its loop.
    void start(const std::string &gwys) {
        const std::map<std::string, std::string> keys = {{"MY_TALVEX_IP", "0.0.0.0"},
                                                         {"MY_TALVEX_IP6", "::"},
                                                         {"TO_G2_EXTERNAL_IP", GATEWAY},
                                                         {"MAX_DONGLES", "20"},
                                                         {"STATUS_JSON", dir + "/status.json"},
                                                         {"CONTROL_SOCKET", dir + "/control"}};
        write_file(dir + "/talvex.cfg", config_text(keys, dir, xrf, ref, rptr, g2));
        write_file(dir + "/gwys.txt", gwys);
        ASSERT_TRUE(
            engine.start({program("nsenter"), "-t", pid, "-n", TALVEX, dir + "/talvex.cfg", dir + "/talvex.log"}));
        ASSERT_TRUE(engine.wait_for("entering processing loop")) << engine.output();
    }

    std::string ctl(const std::string &command) {
        std::vector<std::string> args = {TALVEXCTL, "--socket", dir + "/control"};
        for (size_t at = 0; at < command.size();) {
            const size_t sp = command.find(' ', at);
            args.push_back(command.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
            at = sp == std::string::npos ? command.size() : sp + 1;
        }
        Child c;
        if (!c.start(args, true)) return "";
        c.finish();
        return c.output();
    }

    // A transmission of three frames on module m, from the gateway to the engine's first
    // IPv4 address.
    void talk(Udp &gateway, char m, uint8_t sid0) {
        DstrHeader h;
        h.module = m;
        h.sid[0] = sid0;
        gateway.send(dstr_header(h), IPV4.first, rptr);
        for (uint8_t seq : {0x00, 0x01, 0x42}) gateway.send(dstr_voice(h.sid, seq), IPV4.first, rptr);
    }

    // Lines of the engine's output so far that hold needle.
    int output_count(const std::string &needle) {
        engine.read_pending();
        int n = 0;
        for (size_t at = engine.output().find(needle); at != std::string::npos;
             at = engine.output().find(needle, at + 1))
            ++n;
        return n;
    }

    // The status file once it shows needle, or its last content after a few seconds.
    std::string status_showing(const std::string &needle) { return file_showing(dir + "/status.txt", needle); }

    void stop() {
        ASSERT_EQ(kill(engine.pid(), SIGTERM), 0);
        EXPECT_EQ(engine.wait_exit(), 0);
    }

    Child holder, engine;
    std::string pid;
    bool veth = false;
    std::string dir;
    int xrf = 0, ref = 0, rptr = 0, g2 = 0;
};

class EachFamily : public MultiAddress, public ::testing::WithParamInterface<Family> {};

TEST_P(EachFamily, EveryPeerHearsUsFromTheAddressItDialled) {
    const Family &f = GetParam();
    start("XRF905 " + std::string(f.xrf_system) + " " + std::to_string(xrf) + "\n" + "XRF906 " + f.xrf_inbound +
          " " + std::to_string(xrf) + "\n");
    Udp gateway(GATEWAY, g2);
    // The system we link to hears us from the address the kernel picks for it (the first);
    // everyone else from the address it dials.
    Peer xrf_sys(f.xrf_system, xrf, f.first, xrf), xrf_in(f.xrf_inbound, xrf, f.second, xrf);
    Peer dongle_x(f.dongle_x, 0, f.second, xrf), dongle_p(f.dongle_p, 0, f.second, ref);
    Peer dongle_first(f.dongle_at_first, 0, f.first, xrf);
    Peer *peers[] = {&xrf_sys, &xrf_in, &dongle_x, &dongle_p, &dongle_first};
    ASSERT_TRUE(gateway.ok());
    for (Peer *p : peers) ASSERT_TRUE(p->ok()) << p->name();

    // A link of ours, and a system linking itself in at the second address.
    EXPECT_EQ(ctl("link A XRF905B"), "module A is linking to XRF905 B\n");
    ASSERT_EQ(xrf_sys.collect(11, 5).size(), 5u) << (engine.read_pending(), engine.output());
    xrf_sys.send(xrf_reply("TE1ST   ", 'A', 'B', "ACK"));
    ASSERT_TRUE(engine.wait_for("Connected from: [XRF905  ] B\n")) << engine.output();
    xrf_in.send(xrf_request("XRF906  ", 'C', 'B'));
    EXPECT_EQ(xrf_in.next(14), xrf_reply("XRF906  ", 'C', 'B', "ACK"));

    // Dongle users of both kinds at the second address, one more at the first.
    dongle_x.send(xrf_keepalive("N0DGX   "));
    dongle_first.send(xrf_keepalive("N0DGY   "));
    ASSERT_TRUE(engine.wait_for("new CALL=N0DGY   , DONGLE-x")) << engine.output();
    dongle_p.send(REF_CONNECT_REQ);
    EXPECT_EQ(dongle_p.next(5), REF_CONNECT_REQ);
    dongle_p.send(ref_login(Bytes{'N', '0', 'D', 'G', 'P', 0, 0, 0}));
    EXPECT_EQ(dongle_p.next(8), ref_login_reply("OKRW"));
    dongle_p.send(ref_status(0x03));
    EXPECT_EQ(dongle_p.next(9).size(), 9u) << "the version";

    // Keepalives, once a second.
    for (Peer *p : {&xrf_sys, &xrf_in, &dongle_x, &dongle_first}) EXPECT_EQ(p->collect(9, 2, 4000).size(), 2u) << p->name();
    EXPECT_EQ(dongle_p.collect(3, 2, 4000).size(), 2u);

    // From now on the kernel picks the second address for every peer: the link we made
    // keeps the first, the user who dialled it too.
    ASSERT_TRUE(engine_side(std::string(f.v6 ? "ip -6" : "ip") + " route change " + f.peers_route +
                            " dev tv1 src " + f.second));
    for (Peer *p : peers) p->drain(50);
    for (Peer *p : {&xrf_sys, &dongle_first}) EXPECT_EQ(p->collect(9, 2, 4000).size(), 2u) << p->name();

    // Local streams on the modules of both links reach them and every user.
    talk(gateway, 'A', 0x61);
    talk(gateway, 'B', 0x62);
    for (Peer *p : {&xrf_sys, &xrf_in}) {
        EXPECT_FALSE(p->next(56).empty()) << p->name();
        EXPECT_EQ(p->collect(27, 3).size(), 3u) << p->name();
    }
    for (Peer *p : {&dongle_x, &dongle_first}) EXPECT_EQ(p->collect(27, 6).size(), 6u) << p->name();
    EXPECT_EQ(dongle_p.collect(58, 2).size(), 2u);
    // A user's stream reaches the other users.
    for (Peer *p : peers) p->drain(50);
    dongle_p.send(as_ref(user_header('C', 0x71)));
    for (uint8_t seq : {0x00, 0x01})
        dongle_p.send(as_ref(dsvt_frame(DSVT_VOICE_LEN, FRAME_TYPE_VOICE, 0x71, 0x2C, seq)));
    for (Peer *p : {&dongle_x, &dongle_first}) {
        EXPECT_EQ(field(p->next(56), DSVT_MY), "N0DGP   ") << p->name();
        EXPECT_EQ(p->collect(27, 2).size(), 2u) << p->name();
    }

    // Unlinked and disconnected on the way out, from the same addresses.
    stop();
    EXPECT_EQ(xrf_sys.next(11), xrf_request("TE1ST   ", 'A', ' '));
    EXPECT_EQ(xrf_in.next(11), xrf_request("TE1ST   ", 'B', ' '));
    EXPECT_EQ(dongle_p.next(5), REF_DISCONNECT_REQ);
    for (Peer *p : peers) {
        p->drain(20);
        EXPECT_TRUE(p->strays().empty()) << p->name() << " heard us from an address it never dialled:\n" << p->strays();
    }
}

TEST_P(EachFamily, DongleUsersOfOneIpv6NetworkShareItsSlots) {
    const Family &f = GetParam();
    start("");
    // Six users of one network, DONGLE-x and DONGLE-p, then one of another network.
    std::vector<std::unique_ptr<Peer>> users;
    const bool ref_user[] = {false, true, false, true, false, false};
    for (int i = 0; i < 6; ++i) {
        users.push_back(std::make_unique<Peer>(f.one_network[i], 0, f.second, ref_user[i] ? ref : xrf));
        ASSERT_TRUE(users.back()->ok()) << f.one_network[i];
        const std::string call = std::string("N0AA") + static_cast<char>('A' + i) + "   ";
        if (!ref_user[i]) {
            users.back()->send(xrf_keepalive(call.c_str()));
            continue;
        }
        users.back()->send(REF_CONNECT_REQ);
        EXPECT_EQ(users.back()->next(5), REF_CONNECT_REQ);
        users.back()->send(ref_login(bytes_of(call)));
        EXPECT_EQ(users.back()->next(8), ref_login_reply("OKRW"));
    }
    Peer other(f.other_network, 0, f.second, xrf);
    ASSERT_TRUE(other.ok());
    other.send(xrf_keepalive("N0BB    "));
    ASSERT_TRUE(engine.wait_for("new CALL=N0BB    , DONGLE-x")) << engine.output();

    // Of IPv6, four from the /64 and the other network's user; the two refused are one
    // network's, logged once. IPv4 counts each address.
    const int admitted = f.v6 ? 4 : 6;
    EXPECT_EQ(output_count("new CALL=N0AA"), admitted) << engine.output();
    EXPECT_EQ(output_count("over the MAX_DONGLES_PER_PREFIX limit of 4 users from one /64"), f.v6 ? 1 : 0)
        << engine.output();
    EXPECT_EQ(output_count("over the MAX_DONGLES limit"), 0) << "MAX_DONGLES is not what refused them";
    for (int i = 0; i < 6; ++i) {
        if (ref_user[i]) continue;
        // A keepalive a second for each user admitted, none for the others: those of one
        // tick leave together, so the refused (the last ones) need no long wait.
        EXPECT_EQ(users[i]->collect(9, 1, i < admitted ? 3000 : 200).size(), i < admitted ? 1u : 0u) << i;
    }
    EXPECT_EQ(other.collect(9, 1).size(), 1u);
    stop();
    for (const auto &u : users) EXPECT_TRUE(u->strays().empty()) << u->name() << ":\n" << u->strays();
}

INSTANTIATE_TEST_SUITE_P(Wildcard, EachFamily, ::testing::Values(IPV4, IPV6),
                         [](const ::testing::TestParamInfo<Family> &i) { return std::string(i.param.name); });

TEST_F(MultiAddress, ALinkLocalSystemKeepsItsInterface) {
    const int sys_port = free_port();
    start("REF907 fe80::77%tv1 " + std::to_string(sys_port) + "\n");
    Peer sys("fe80::77%tv0", sys_port, "fe80::e1%tv0", ref);
    ASSERT_TRUE(sys.ok());
    EXPECT_EQ(ctl("link C REF907A"), "module C is linking to REF907 A\n");
    EXPECT_EQ(sys.next(5), REF_CONNECT_REQ) << (engine.read_pending(), engine.output());
    sys.send(REF_CONNECT_REQ);
    EXPECT_EQ(sys.next(28).size(), 28u);
    sys.send(ref_login_reply("OKRW"));
    ASSERT_TRUE(engine.wait_for("Login OK to call REF907   mod A\n")) << engine.output();
    // Shown with its interface, as the engine's namespace names it.
    const std::string line = "C,REF907  ,A,fe80::77%tv1,";
    EXPECT_NE(status_showing(line).find(line), std::string::npos);
    EXPECT_NE(ctl("status").find("\"fe80::77%tv1\""), std::string::npos);
    stop();
    EXPECT_EQ(sys.next(5), REF_DISCONNECT_REQ);
    EXPECT_TRUE(sys.strays().empty()) << sys.strays();
}

}  // namespace
