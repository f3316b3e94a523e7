// SPDX-License-Identifier: GPL-2.0-or-later
// Fan-out benchmark: the console program against a bare forwarder, alternately, in fresh
// processes, on loopback. Every figure is also given as a ratio to the forwarder's, measured
// on the same machine at the same moment.
//
//   talvex_bench [--reps 3] [--users 1,10,100] [--kinds xrf,ref] [--links xrf,dcs]
//                [--paths local,link,cross,uplink] [--modes paced,flood] [--seconds 3]
//                [--flood-frames 2000] [--json FILE] [--smoke] [--mqtt]
//
// --mqtt: talvex publishes to a mosquitto started for the run on loopback, with a
// subscriber to every topic attached, as a site with a dashboard runs it.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fanout.h"
#include "loadpeers.h"

using namespace fanout;

namespace {

// Sums over the repetitions of one program in one case. A failed run adds only to runs, failed and
// error (the last reason wins), so the figures rest on the runs that succeeded.
struct Totals {
    uint64_t cpu_ns = 0, relayed = 0, expected = 0, received = 0;
    double seconds = 0;
    long rss_kib = 0;
    int runs = 0, failed = 0;
    std::vector<uint32_t> lat;
    std::string error;

    // Total CPU time over total datagrams, so a run that relayed more weighs more: 3,000,000 ns
    // for 1,000 datagrams gives 3.00. With nothing relayed it is 0 rather than a division by zero.
    double cpu_per_dgram_us() const { return relayed ? cpu_ns / 1000.0 / relayed : 0; }
    // The counts are unsigned, so received is capped at expected; without the cap a surplus frame
    // would wrap the difference to a huge loss. 990 of 1,000 received gives 1.0, and 1,005 of
    // 1,000 gives 0.
    double loss_pct() const { return expected ? 100.0 * (expected - std::min(expected, received)) / expected : 0; }
    double rate() const { return seconds > 0 ? relayed / seconds : 0; }
};

// Empty items are dropped: "1,,10," gives 1 and 10, and an empty text gives an empty list, which
// main refuses after reading the options.
std::vector<std::string> split(const std::string &s) {
    std::vector<std::string> v;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty()) v.push_back(item);
    return v;
}

// A broker of the run's own on a free loopback port and a subscriber to everything talvex
// publishes; both end with the run.
struct MqttSide {
    int port = 0;
    pid_t broker = -1, subscriber = -1;
    std::string dir;

    // On false, whatever was already started or created stays recorded in the members, and the
    // destructor clears it away.
    bool start() {
        port = loadpeers::free_tcp_port();
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        char tmpl[] = "/tmp/talvex-bench-mqtt-XXXXXX";
        // The port is tested first, so no directory is made when there is no port to listen on.
        if (!port || !mkdtemp(tmpl)) return false;
        dir = tmpl;
        // The stream is a temporary, closed at the end of this statement, so the configuration is
        // written out before the broker starts and reads it.
        std::ofstream(dir + "/mosquitto.conf")
            << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
        broker = loadpeers::spawn({"/usr/sbin/mosquitto", "-c", dir + "/mosquitto.conf"});
        // Until it listens (at most five seconds).
        for (int i = 0; i < 500; ++i) {
            // Each attempt takes a new socket, because one whose connect has failed cannot
            // portably be used to connect again.
            const int s = socket(AF_INET, SOCK_STREAM, 0);
            a.sin_port = htons(static_cast<uint16_t>(port));
            const bool up = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            close(s);
            if (up) {
                // Started only once the broker accepts connections, so that it does not meet a
                // refused one.
                subscriber = loadpeers::spawn({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port),
                                               "-t", "talvex/#", "-v"});
                return subscriber > 0;
            }
            usleep(10000);
        }
        return false;
    }
    // The subscriber ends before the broker it is connected to, and the file goes before the
    // directory because rmdir removes only an empty one. The pid checks matter: -1 given to kill
    // would address every process the user may signal.
    ~MqttSide() {
        if (subscriber > 0) loadpeers::stop(subscriber);
        if (broker > 0) loadpeers::stop(broker);
        if (!dir.empty()) {
            unlink((dir + "/mosquitto.conf").c_str());
            rmdir(dir.c_str());
        }
    }
};

// A comma-separated list of names into their values; false at a name not in the table.
template <typename T>
bool parse_list(const std::string &text, std::initializer_list<std::pair<const char *, T>> names, std::vector<T> &out) {
    // Clearing first makes an option replace the default list instead of adding to it. Order and
    // duplicates are kept: "link,local" measures link first. After a false return the list may be
    // partly filled, so callers must stop there. T is deduced from this vector, since the braced
    // table gives the compiler no type.
    out.clear();
    for (const auto &item : split(text)) {
        // item is a std::string, so this compares the characters and not the pointers.
        const auto it = std::find_if(names.begin(), names.end(), [&](const auto &n) { return item == n.first; });
        if (it == names.end()) return false;
        out.push_back(it->second);
    }
    return true;
}

// Returns the exit status for main to pass on. Refused user counts and a broker that did not start
// also end with 2, while 1 stands for a failed run or an unwritable JSON file.
int usage() {
    std::fprintf(stderr,
                 "usage: talvex_bench [--reps N] [--users 1,10,100] [--kinds xrf,ref] [--links xrf,dcs]\n"
                 "                    [--paths local,link,cross,uplink] [--modes paced,flood]\n"
                 "                    [--seconds S] [--flood-frames F] [--json FILE] [--smoke]\n"
                 "                    [--program PATH] [--forwarder PATH] [--mqtt]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    Settings s;
    s.talvex = loadpeers::beside_this_program("../console/talvex");
    s.forwarder = loadpeers::beside_this_program("bare_forwarder");
    int reps = 3;
    std::vector<int> users = {1, 10, 100};
    std::vector<Path> paths = {Path::local, Path::link, Path::cross};
    std::vector<Mode> modes = {Mode::paced, Mode::flood};
    std::vector<bool> kinds = {false, true};  // XRF users, REF users
    std::vector<bool> link_kinds = {false};   // XRF reflectors, DCS reflectors
    std::string json_path;
    bool mqtt = false;

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves i past the value it takes. An option at the end of the line gets an empty text,
        // which becomes an empty list or the number 0; the check after the loop refuses both for
        // the lists, --reps, --seconds and --flood-frames.
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--reps") {
            reps = std::atoi(value().c_str());
        } else if (a == "--users") {
            users.clear();
            // A word that is not a number becomes 0 here and is refused by the range check below.
            for (const auto &u : split(value())) users.push_back(std::atoi(u.c_str()));
        } else if (a == "--paths") {
            if (!parse_list(value(),
                            {{"local", Path::local}, {"link", Path::link}, {"cross", Path::cross}, {"uplink", Path::uplink}},
                            paths))
                return usage();
        } else if (a == "--kinds") {
            if (!parse_list(value(), {{"xrf", false}, {"ref", true}}, kinds)) return usage();
        } else if (a == "--links") {
            if (!parse_list(value(), {{"xrf", false}, {"dcs", true}}, link_kinds)) return usage();
        } else if (a == "--modes") {
            if (!parse_list(value(), {{"paced", Mode::paced}, {"flood", Mode::flood}}, modes)) return usage();
        } else if (a == "--seconds") {
            s.seconds = std::atof(value().c_str());
        } else if (a == "--flood-frames") {
            s.flood_frames = std::atoi(value().c_str());
        } else if (a == "--json") {
            json_path = value();
        } else if (a == "--program") {
            s.talvex = value();
        } else if (a == "--forwarder") {
            s.forwarder = value();
        } else if (a == "--mqtt") {
            mqtt = true;
        } else if (a == "--smoke") {
            // One short pass over every path: proves the harness works, measures nothing.
            reps = 1;
            // Options act in the order given, so "--smoke --users 5" runs 5 users but "--users 5
            // --smoke" runs 2. With both user kinds and both modes this makes 24 cases: 16 over
            // XRF links and 8 over DCS, which skips local and cross.
            paths = {Path::local, Path::link, Path::cross, Path::uplink};
            link_kinds = {false, true};
            users = {2};
            s.seconds = 0.4;
            s.flood_frames = 50;
        } else {
            return usage();
        }
    }
    if (reps < 1 || users.empty() || kinds.empty() || link_kinds.empty() || paths.empty() || modes.empty() || s.seconds <= 0 || s.flood_frames < 1)
        return usage();
    for (int u : users)
        if (u < 1 || u > 250) {
            std::fprintf(stderr, "talvex_bench: users must be 1 to 250\n");
            return 2;
        }

    // Declared outside the if so that it lasts until main returns; inside the block its destructor
    // would stop the broker before the first run. One broker serves all the cases.
    MqttSide broker;
    if (mqtt) {
        if (!broker.start()) {
            std::fprintf(stderr, "talvex_bench: no MQTT broker and subscriber could be started\n");
            return 2;
        }
        s.mqtt_port = broker.port;
    }
    std::printf("talvex fan-out benchmark: %d repetition(s), order alternating, %g s paced, %d frames flood%s\n", reps,
                s.seconds, s.flood_frames, mqtt ? ", MQTT on with a subscriber" : "");
    // The column widths must match those of the row format further down.
    std::printf("%-15s %-4s %-4s %4s %-6s %-7s %10s %7s %9s %9s %7s %10s %8s\n", "path", "link", "user", "N", "mode", "program",
                "CPU us/dg",
                "ratio", "p50 us", "p99 us", "loss %", "dgram/s", "RSS MiB");

    nlohmann::json out = nlohmann::json::array();
    bool all_ok = true;
    // Cleared at the first REF case in which talvex fails every repetition; the remaining REF
    // cases are then skipped on all paths, links and modes.
    bool ref_spoken = true;
    for (Path p : paths)
        for (bool dcs : link_kinds)
        for (bool ref : kinds)
        for (int n : users)
            for (Mode m : modes) {
                // The fields go by position, and the last two are both bool: swapping ref and dcs
                // would still compile and would measure the wrong case.
                const Case c{p, n, m, ref, dcs};
                if (ref && !ref_spoken) continue;
                // No reflector takes part in the local path; a DCS stream names its reflector's
                // module, never another local module, so it has no cross-link either.
                if (dcs && (p == Path::local || p == Path::cross)) continue;
                std::map<Program, Totals> t;
                for (int rep = 0; rep < reps; ++rep) {
                    // Repetition 0 runs talvex first, repetition 1 the bare forwarder, and so on,
                    // so that drift in the machine's load does not weigh on one program alone. An
                    // even count of repetitions balances the two exactly.
                    const Program order[2] = {rep % 2 ? Program::bare : Program::talvex,
                                              rep % 2 ? Program::talvex : Program::bare};
                    for (Program prog : order) {
                        Result r = run(c, prog, s);
                        Totals &x = t[prog];
                        ++x.runs;
                        if (!r.ok) {
                            ++x.failed;
                            x.error = r.error;
                            continue;
                        }
                        x.cpu_ns += r.cpu_ns;
                        x.relayed += r.relayed;
                        x.expected += r.voice_expected;
                        x.received += r.voice_received;
                        x.seconds += r.seconds;
                        x.rss_kib = std::max(x.rss_kib, r.rss_kib);
                        // Samples of all repetitions are pooled, so a percentile is taken over
                        // every frame and is not a mean of the runs' percentiles.
                        x.lat.insert(x.lat.end(), r.latencies_ns.begin(), r.latencies_ns.end());
                    }
                }
                // A program that admits no REF user at all is not asked again.
                if (ref && t[Program::talvex].failed == t[Program::talvex].runs) {
                    ref_spoken = false;
                    std::printf("%-15s %-4s REF  %4d %-6s talvex   no REF dongle user admitted (%s); REF rows skipped\n",
                                name(p), dcs ? "DCS" : "XRF", n, name(m), t[Program::talvex].error.c_str());
                    all_ok = false;
                    continue;
                }
                Totals &bare = t[Program::bare];
                // Worked out before the rows because talvex is printed first and already needs the
                // forwarder's figures as divisors.
                const double bare_cpu = bare.cpu_per_dgram_us();
                const double bare_p99 = loadpeers::percentile_us(bare.lat, 99);
                for (Program prog : {Program::talvex, Program::bare}) {
                    Totals &x = t[prog];
                    if (x.failed) all_ok = false;
                    const double cpu = x.cpu_per_dgram_us();
                    // 4.5 us against 1.5 us gives 3.00, and the forwarder's own row shows 1.00. A
                    // ratio of 0 means the forwarder has no CPU figure to divide by.
                    const double ratio = bare_cpu > 0 ? cpu / bare_cpu : 0;
                    const double p50 = loadpeers::percentile_us(x.lat, 50);
                    const double p99 = loadpeers::percentile_us(x.lat, 99);
                    // Memory is reported for talvex alone: the forwarder's row shows a dash, and
                    // its JSON entry holds 0.
                    char rss[16] = "-";
                    if (prog == Program::talvex) std::snprintf(rss, sizeof rss, "%.1f", x.rss_kib / 1024.0);
                    std::printf("%-15s %-4s %-4s %4d %-6s %-7s %10.2f %7.2f %9.0f %9.0f %7.3f %10.0f %8s%s%s\n", name(p),
                                dcs ? "DCS" : "XRF", ref ? "REF" : "XRF", n, name(m), name(prog), cpu, ratio, p50, p99, x.loss_pct(), x.rate(), rss,
                                x.failed ? "  FAILED: " : "", x.failed ? x.error.c_str() : "");
                    // Lets each row appear as soon as it is known, even when the output goes to a
                    // pipe or a file, which would otherwise be buffered.
                    std::fflush(stdout);
                    out.push_back({{"path", name(p)},
                                   {"link_protocol", dcs ? "DCS" : "XRF"},
                                   {"user_protocol", ref ? "REF" : "XRF"},
                                   {"users", n},
                                   {"mode", name(m)},
                                   {"program", name(prog)},
                                   {"runs", x.runs},
                                   {"failed_runs", x.failed},
                                   {"cpu_us_per_datagram", cpu},
                                   {"cpu_ratio_to_bare", ratio},
                                   {"latency_p50_us", p50},
                                   {"latency_p99_us", p99},
                                   {"latency_p99_ratio_to_bare", bare_p99 > 0 ? p99 / bare_p99 : 0},
                                   {"loss_percent", x.loss_pct()},
                                   {"voice_expected", x.expected},
                                   {"voice_received", x.received},
                                   {"relayed_per_second", x.rate()},
                                   {"rss_kib", prog == Program::talvex ? x.rss_kib : 0}});
                }
            }
    if (!json_path.empty()) {
        std::ofstream f(json_path);
        f << out.dump(2) << "\n";
        // A failed open leaves the stream in a failed state too, so this one test covers both
        // opening and writing.
        if (!f) {
            std::fprintf(stderr, "talvex_bench: cannot write %s\n", json_path.c_str());
            return 1;
        }
    }
    // Only failed runs count here; high loss or a poor ratio does not change the exit status.
    return all_ok ? 0 : 1;
}
