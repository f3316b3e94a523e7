// SPDX-License-Identifier: GPL-2.0-or-later
// netimpair, the poor-path proxy of the link tests, run as its own process between two
// loopback sockets: what each impairment does to a run of numbered datagrams, both ways,
// its control commands and its outages.
#include <signal.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "fixture.h"
#include "netimpair.h"

namespace {

const std::string NETIMPAIR = TALVEX_BINARY_DIR "/tools/netimpair";
const Bytes MARK = bytes_of("end of run");

Bytes numbered(int i) { return {uint8_t(i >> 8), uint8_t(i), 'd', 'g'}; }
int number_of(const Bytes &b) { return b.size() == 4 ? b[0] << 8 | b[1] : -1; }

// One proxy between a client socket and a peer socket.
struct Path {
    Udp client, peer;
    NetImpair impair;
    const int listen_port = impair.listen_port, upstream_port = impair.upstream_port;

    explicit Path(const std::vector<std::string> &extra) : impair("127.0.0.1", peer.port(), with_seed(extra)) {}
    static std::vector<std::string> with_seed(std::vector<std::string> extra) {
        extra.insert(extra.end(), {"--seed", "7"});
        return extra;
    }
    bool ready() { return impair.ready(); }
    std::string ask(const std::string &cmd) { return impair.ask(cmd); }
    std::map<std::string, long> stats() { return impair.stats(); }
    void up(const Bytes &b) { client.send(b, "127.0.0.1", listen_port); }
    // Everything that reaches `to` up to the mark, sent after a clean in-order path is
    // restored so it leaves behind whatever is still on its way.
    std::vector<Bytes> up_to_mark(Udp &to, const std::function<void(const Bytes &)> &send_mark) {
        for (const char *cmd : {"loss 0", "duplicate 0", "reorder off"}) EXPECT_EQ(ask(cmd), "ok");
        send_mark(MARK);
        std::vector<Bytes> got;
        for (;;) {
            Bytes b = to.recv(5000);
            if (b.empty()) {
                ADD_FAILURE() << "the mark did not come";
                return got;
            }
            if (b == MARK) return got;
            got.push_back(b);
        }
    }
};

struct RunFigures {
    int arrived = 0, distinct = 0, overtaken = 0;
};

RunFigures figures_of(const std::vector<Bytes> &got) {
    RunFigures f;
    std::vector<int> seen;
    int highest = -1;
    for (const Bytes &b : got) {
        const int n = number_of(b);
        ++f.arrived;
        if (std::find(seen.begin(), seen.end(), n) == seen.end()) seen.push_back(n);
        if (n < highest) ++f.overtaken;
        highest = std::max(highest, n);
    }
    f.distinct = static_cast<int>(seen.size());
    return f;
}

}  // namespace

// What each impairment does to 200 datagrams sent back to back, the way a peer sees it
// (through the proxy's upstream socket) and the way the client sees the peer's answers.
TEST(Netimpair, EachImpairmentShowsInWhatArrivesBothWays) {
    constexpr int N = 200;
    struct Case {
        const char *name;
        std::vector<std::string> args;      // for the way up
        std::vector<std::string> commands;  // the same, for the way down
        bool all_once;      // every datagram arrives, exactly once
        bool may_overtake;  // some arrive before one sent earlier
        bool lossy;         // some are lost
        bool doubled;       // some arrive twice
    } cases[] = {
        {"clean", {}, {}, true, false, false, false},
        {"in-order jitter", {"--delay", "20", "--jitter", "100"}, {"delay 20 100"}, true, false, false, false},
        {"reordering jitter",
         {"--delay", "20", "--jitter", "100", "--reorder"},
         {"delay 20 100", "reorder on"},
         true,
         true,
         false,
         false},
        {"loss", {"--loss", "20"}, {"loss 20"}, false, false, true, false},
        {"duplicates", {"--duplicate", "20"}, {"duplicate 20"}, false, false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Path p(c.args);
        ASSERT_TRUE(p.ready()) << p.impair.proxy.output();
        for (int dir = 0; dir < 2; ++dir) {
            SCOPED_TRACE(dir ? "down" : "up");
            std::vector<Bytes> got;
            if (dir == 0) {
                for (int i = 0; i < N; ++i) p.up(numbered(i));
                got = p.up_to_mark(p.peer, [&](const Bytes &b) { p.up(b); });
                EXPECT_EQ(port_of(p.peer.last_from), p.upstream_port);
            } else {
                // the peer answers the client the proxy last heard from; the same impairment,
                // set by commands this time
                p.up(bytes_of("hello"));
                ASSERT_EQ(p.peer.recv(3000), bytes_of("hello"));
                for (const std::string &cmd : c.commands) ASSERT_EQ(p.ask(cmd), "ok") << cmd;
                const sockaddr_in to = p.peer.last_from;
                for (int i = 0; i < N; ++i) p.peer.send(numbered(i), "127.0.0.1", port_of(to));
                got = p.up_to_mark(p.client, [&](const Bytes &b) { p.peer.send(b, "127.0.0.1", port_of(to)); });
                EXPECT_EQ(port_of(p.client.last_from), p.listen_port);
            }
            const RunFigures f = figures_of(got);
            const auto st = p.stats();
            const std::string side = dir ? "down_" : "up_";
            // what the proxy says it did is what arrived (the mark and hello included)
            EXPECT_EQ(st.at(side + "sent"), f.arrived + 1);
            if (c.all_once) {
                EXPECT_EQ(f.arrived, N);
                EXPECT_EQ(f.distinct, N);
            }
            EXPECT_EQ(f.overtaken > 0, c.may_overtake) << f.overtaken;
            EXPECT_EQ(f.distinct < N, c.lossy) << f.distinct;
            if (c.lossy) {
                EXPECT_EQ(st.at(side + "lost"), N - f.distinct);
            }
            EXPECT_EQ(f.arrived > f.distinct, c.doubled) << f.arrived;
            if (c.doubled) {
                EXPECT_EQ(f.distinct, N);
                EXPECT_EQ(st.at(side + "duplicated"), f.arrived - N);
            }
        }
    }
}

// An outage loses what is sent during it and what was on its way when it began; the path
// carries again once it ends. Strangers get nothing through the peer's side.
TEST(Netimpair, OutageCutsThePathAndStrangersAreIgnored) {
    Path p({"--delay", "300"});
    ASSERT_TRUE(p.ready()) << p.impair.proxy.output();
    p.up(numbered(1));  // on its way when the path is cut
    ASSERT_EQ(p.ask("outage on"), "ok");
    p.up(numbered(2));
    ASSERT_EQ(p.ask("outage off"), "ok");
    p.up(numbered(3));
    std::vector<Bytes> got = p.up_to_mark(p.peer, [&](const Bytes &b) { p.up(b); });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(number_of(got[0]), 3);
    EXPECT_EQ(p.stats().at("up_cut"), 2);

    Udp stranger;
    stranger.send(numbered(9), "127.0.0.1", p.upstream_port);
    const sockaddr_in to = p.peer.last_from;
    got = p.up_to_mark(p.client, [&](const Bytes &b) { p.peer.send(b, "127.0.0.1", port_of(to)); });
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(p.stats().at("down_received"), 1);  // the mark alone
}

TEST(Netimpair, ControlCommandsAreAnsweredWithOneLine) {
    Path p({});
    ASSERT_TRUE(p.ready()) << p.impair.proxy.output();
    const struct {
        const char *cmd, *answer_starts;
    } cases[] = {
        {"outage on", "ok"},         {"outage off", "ok"},       {"outage maybe", "error: "},
        {"loss 5", "ok"},            {"loss 100.5", "error: "},  {"loss", "error: "},
        {"delay 40 20", "ok"},       {"delay 40", "ok"},         {"delay -1 0", "error: "},
        {"delay 99999", "error: "},  {"reorder on", "ok"},       {"reorder off", "ok"},
        {"duplicate 2.5", "ok"},     {"duplicate x", "error: "}, {"stats", "up_received=0 up_sent=0 "},
        {"", "error: "},             {"launch", "error: "},
    };
    for (const auto &c : cases) {
        const std::string a = p.ask(c.cmd);
        EXPECT_EQ(a.rfind(c.answer_starts, 0), 0u) << "'" << c.cmd << "' -> '" << a << "'";
        EXPECT_EQ(a.find('\n'), std::string::npos) << a;
    }
}

// Standard input takes the same commands; SIGTERM ends the proxy cleanly with its counters.
TEST(Netimpair, TakesCommandsOnStandardInputAndStopsOnSigterm) {
    const Udp peer;
    const std::string cmd = "exec " + NETIMPAIR + " --listen 127.0.0.1:" + std::to_string(free_port()) +
                            " --peer 127.0.0.1:" + std::to_string(peer.port()) + " <<EOF\nloss 5\nbogus\nstats\nEOF\n";
    Child c({"/bin/sh", "-c", cmd}, true);
    ASSERT_TRUE(c.wait_for("netimpair: ready\n")) << c.output();
    ASSERT_TRUE(c.wait_for("up_received=0")) << c.output();
    EXPECT_NE(c.output().find("ok\nerror: unknown command: bogus\nup_received=0"), std::string::npos) << c.output();
    kill(c.pid(), SIGTERM);
    EXPECT_EQ(c.finish(), 0) << c.output();
    EXPECT_NE(c.output().find("netimpair: stopped up_received=0"), std::string::npos) << c.output();
}

TEST(Netimpair, RefusesWhatItCannotTake) {
    const std::vector<std::vector<std::string>> cases = {
        {"--listen", "127.0.0.1:1"},
        {"--listen", "127.0.0.1", "--peer", "127.0.0.1:2"},
        {"--listen", "127.0.0.1:0", "--peer", "127.0.0.1:2", "--loss", "150"},
        {"--listen", "127.0.0.1:0", "--peer", "127.0.0.1:2", "--wobble"},
    };
    for (const auto &args : cases) {
        std::vector<std::string> a = {NETIMPAIR};
        a.insert(a.end(), args.begin(), args.end());
        Child c(a, true);
        EXPECT_EQ(c.finish(), 2) << c.output();
        EXPECT_EQ(c.output().find("ready"), std::string::npos) << c.output();
    }
}
