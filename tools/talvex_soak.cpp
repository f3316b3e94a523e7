// SPDX-License-Identifier: GPL-2.0-or-later
// Soak run: starts the console program on a private loopback configuration, links three fake
// reflectors to modules A, B and C, registers fake dongle users, and sends voice streams on
// all three modules for the given time from the local gateway, the reflectors (own and
// cross-link streams) and the users in turn. Prints the program's CPU and RSS as it goes
// (with the time it waited for a CPU, which tells a busy machine from a slow program, and
// the voice frames not yet received, in flight included), then the datagrams relayed and
// lost. Stops by itself.
//
//   talvex_soak [--seconds 3600] [--users 100] [--sample 60] [--warmup 120] [--json FILE] [--program PATH]
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "loadpeers.h"

using namespace loadpeers;

namespace {

volatile sig_atomic_t interrupted = 0;
void on_signal(int) { interrupted = 1; }

constexpr int STREAM_FRAMES = 100;  // two seconds of voice
constexpr int GAP_FRAMES = 25;      // half a second of silence between streams

// One module's traffic: streams from a rotating source, with a pause between them.
struct ModuleTraffic {
    int module = 0;
    int turn = 0;
    int frame = 0;
    int gap = 0;
    bool active = false;
    Stream s;
};

void next_stream(Swarm &sw, ModuleTraffic &m, int &next_user) {
    const char mod = static_cast<char>('A' + m.module);
    std::vector<Peer *> users = sw.all_users();
    std::vector<Peer *> d;
    switch (m.turn++ % 4) {
    case 0:  // the local gateway: to the users and this module's link
        d = users;
        d.push_back(&sw.reflector(m.module));
        m.s = sw.gateway_stream(mod, d);
        break;
    case 1:  // this module's reflector: to the local gateway and the users
        d.push_back(&sw.gateway());
        d.insert(d.end(), users.begin(), users.end());
        m.s = sw.reflector_stream(m.module, mod, d);
        break;
    case 2: {  // a dongle user: to the gateway, the other users and this module's link
        const int u = next_user++ % sw.users();
        d.push_back(&sw.gateway());
        for (Peer *p : users)
            if (p != &sw.user(u)) d.push_back(p);
        d.push_back(&sw.reflector(m.module));
        m.s = sw.user_stream(u, mod, d);
        break;
    }
    default: {  // another module's reflector, across to this module's link
        const int from = (m.module + 2) % 3;
        d.push_back(&sw.gateway());
        d.insert(d.end(), users.begin(), users.end());
        d.push_back(&sw.reflector(m.module));
        m.s = sw.reflector_stream(from, mod, d);
        break;
    }
    }
    m.s.send_header();
    m.frame = 0;
    m.active = true;
}

void step(Swarm &sw, ModuleTraffic &m, int &next_user) {
    if (!m.active) {
        if (m.gap-- > 0) return;
        next_stream(sw, m, next_user);
    }
    const bool last = ++m.frame == STREAM_FRAMES;
    m.s.send_voice(last);
    if (last) {
        m.active = false;
        m.gap = GAP_FRAMES;
    }
}

struct SampleRow {
    double t;
    double cpu_pct;
    double wait_pct;  // of the interval, the program was ready to run but got no CPU
    long rss_kib;
    double p99_us;
};

}  // namespace

int main(int argc, char **argv) {
    std::string program = beside_this_program("../console/talvex");
    long seconds = 3600;
    int users = 100;
    int sample = 60;
    int warmup = 120;
    std::string json_path;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--seconds") seconds = std::atol(v), ++i;
        else if (a == "--users") users = std::atoi(v), ++i;
        else if (a == "--sample") sample = std::atoi(v), ++i;
        else if (a == "--warmup") warmup = std::atoi(v), ++i;
        else if (a == "--json") json_path = v, ++i;
        else if (a == "--program") program = v, ++i;
        else {
            std::fprintf(stderr, "usage: talvex_soak [--seconds 3600] [--users 100] [--sample 60] [--warmup 120] "
                                 "[--json FILE] [--program PATH]\n");
            return 2;
        }
    }
    if (seconds < 1 || seconds > 7 * 86400 || users < 2 || users > 250 || sample < 1 || warmup < 0) {
        std::fprintf(stderr, "talvex_soak: seconds 1 to 604800, users 2 to 250, sample and warm-up positive\n");
        return 2;
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    Site site;
    if (!write_site(site, users, 3)) {
        std::fprintf(stderr, "talvex_soak: cannot write the site files\n");
        remove_site(site);
        return 1;
    }
    int rc = 0;
    pid_t pid = -1;
    {
        Swarm sw(site, users, true);
        if (!sw.ok()) {
            std::fprintf(stderr, "talvex_soak: %s\n", sw.error().c_str());
            remove_site(site);
            return 1;
        }
        pid = spawn({program, site.dir + "/talvex.cfg", site.dir + "/talvex.log"});
        sw.start_receiver();
        if (pid <= 0 || !sw.connect(true, 20000)) {
            std::fprintf(stderr, "talvex_soak: %s\n", pid <= 0 ? "cannot start the program" : sw.error().c_str());
            stop(pid);
            remove_site(site);
            return 1;
        }
        std::printf("talvex soak: pid %d, 3 links, %d dongle users, %ld s, sample every %d s, warm-up %d s\n",
                    static_cast<int>(pid), users, seconds, sample, warmup);
        std::printf("%8s %8s %8s %9s %9s %12s %12s\n", "t s", "CPU %", "wait %", "RSS KiB", "p99 us", "relayed",
                    "missing");
        std::fflush(stdout);

        ModuleTraffic mods[3];
        for (int i = 0; i < 3; ++i) {
            mods[i].module = i;
            mods[i].turn = i;  // the modules start on different kinds of source
            mods[i].gap = i * 8;
        }
        int next_user = 0;
        std::vector<SampleRow> rows;
        const uint64_t start = now_mono_ns();
        const uint64_t end = start + static_cast<uint64_t>(seconds) * 1000000000ull;
        uint64_t next_frame = start;
        uint64_t next_keepalive = start + 1000000000ull;
        uint64_t next_sample = start + static_cast<uint64_t>(sample) * 1000000000ull;
        ProcSample prev = sample_proc(pid);
        uint64_t prev_t = start;
        bool died = false;
        while (now_mono_ns() < end && !interrupted) {
            for (ModuleTraffic &m : mods) step(sw, m, next_user);
            next_frame += 20000000ull;
            if (next_frame >= next_keepalive) {
                sw.keepalives(true);
                next_keepalive += 1000000000ull;
            }
            if (next_frame >= next_sample) {
                const ProcSample cur = sample_proc(pid);
                if (!cur.ok) {
                    died = true;
                    break;
                }
                const uint64_t t = now_mono_ns();
                std::vector<uint32_t> lat = sw.take_latencies();
                SampleRow r{(t - start) / 1e9, 100.0 * (cur.cpu_ns - prev.cpu_ns) / (t - prev_t),
                            100.0 * (cur.wait_ns - prev.wait_ns) / (t - prev_t), cur.rss_kib, percentile_us(lat, 99)};
                rows.push_back(r);
                const uint64_t exp = sw.expected_voice(), got = sw.received_voice();
                std::printf("%8.0f %8.3f %8.3f %9ld %9.0f %12llu %12lld\n", r.t, r.cpu_pct, r.wait_pct, r.rss_kib, r.p99_us,
                            static_cast<unsigned long long>(sw.received_stream_frames()),
                            static_cast<long long>(exp) - static_cast<long long>(got));
                std::fflush(stdout);
                prev = cur;
                prev_t = t;
                next_sample += static_cast<uint64_t>(sample) * 1000000000ull;
            }
            timespec ts{static_cast<time_t>(next_frame / 1000000000ull), static_cast<long>(next_frame % 1000000000ull)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0 && !interrupted) {
            }
        }
        // End the streams on the air properly, then wait for the last frames.
        for (ModuleTraffic &m : mods)
            if (m.active) m.s.send_voice(true);
        const uint64_t drain_end = now_mono_ns() + 3000000000ull;
        while (sw.received_voice() < sw.expected_voice() && now_mono_ns() < drain_end) usleep(10000);
        const ProcSample last = sample_proc(pid);
        if (!last.ok) died = true;
        sw.stop_receiver();

        const double run_s = (now_mono_ns() - start) / 1e9;
        const uint64_t exp = sw.expected_voice(), got = sw.received_voice();
        const uint64_t lost = exp > got ? exp - got : 0;
        long rss_warm = 0, rss_max = 0, rss_end = last.rss_kib;
        double cpu_sum = 0, p99_max = 0;
        int n = 0;
        for (const SampleRow &r : rows) {
            if (r.t < warmup) continue;
            if (!rss_warm) rss_warm = r.rss_kib;
            rss_max = std::max(rss_max, r.rss_kib);
            cpu_sum += r.cpu_pct;
            p99_max = std::max(p99_max, r.p99_us);
            ++n;
        }
        std::printf("\nrun %.0f s; stream datagrams relayed %llu; voice frames expected %llu, received %llu, lost %llu\n",
                    run_s, static_cast<unsigned long long>(sw.received_stream_frames()),
                    static_cast<unsigned long long>(exp), static_cast<unsigned long long>(got),
                    static_cast<unsigned long long>(lost));
        std::printf("after warm-up (%d samples): CPU mean %.2f %% of a core; RSS first %ld KiB, max %ld KiB, end %ld KiB "
                    "(growth %+ld KiB); worst per-sample p99 latency %.0f us\n",
                    n, n ? cpu_sum / n : 0.0, rss_warm, rss_max, rss_end, rss_max - rss_warm, p99_max);
        if (died) std::printf("the program ENDED during the run\n");
        if (!json_path.empty()) {
            nlohmann::json j;
            j["seconds"] = run_s;
            j["users"] = users;
            j["relayed"] = sw.received_stream_frames();
            j["voice_expected"] = exp;
            j["voice_received"] = got;
            j["voice_lost"] = lost;
            j["program_ended"] = died;
            for (const SampleRow &r : rows)
                j["samples"].push_back({{"t", r.t}, {"cpu_percent", r.cpu_pct}, {"wait_percent", r.wait_pct}, {"rss_kib", r.rss_kib}, {"p99_us", r.p99_us}});
            std::ofstream(json_path) << j.dump(2) << "\n";
        }
        rc = died || lost ? 1 : 0;
    }
    stop(pid);
    remove_site(site);
    return rc;
}
