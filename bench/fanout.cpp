// SPDX-License-Identifier: GPL-2.0-or-later
#include "fanout.h"

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "loadpeers.h"

namespace fanout {

using namespace loadpeers;

const char *name(Path p) {
    switch (p) {
    case Path::local: return "gateway->users";
    case Path::link: return "link->gw+users";
    case Path::cross: return "cross-link";
    case Path::uplink: return "gateway->link+u";
    }
    return "?";
}
const char *name(Mode m) { return m == Mode::paced ? "paced" : "flood"; }
const char *name(Program p) { return p == Program::talvex ? "talvex" : "bare"; }

namespace {

// Has to agree with the literal 3 in streams_for, which gives modules A, B and C one reflector
// each. forwarder_dests also uses it to step over the reflectors in the destination list.
constexpr int REFLECTORS = 3;

// The three streams of a case, one per module, with the peers each one reaches.
std::vector<Stream> streams_for(Swarm &sw, Path path, Program prog) {
    // The peer lists steer no datagram: a Stream sends to one address and the program under test
    // makes the copies. The lists tell send_voice whose expected count to raise, so they must
    // match what that program relays for the path.
    std::vector<Stream> v;
    const std::vector<Peer *> users = sw.all_users();
    for (int i = 0; i < 3; ++i) {
        const char module = static_cast<char>('A' + i);
        std::vector<Peer *> d;
        if (path == Path::link || path == Path::cross) d.push_back(&sw.gateway());
        d.insert(d.end(), users.begin(), users.end());
        // Cross traffic enters at reflector i and leaves at the next one: i = 2 gives (2 + 1) % 3
        // = 0, so reflector 0 gets the copy. The bare forwarder has one fixed list for every
        // stream, so there reflector 0 is the receiver each time.
        if (path == Path::cross) d.push_back(prog == Program::talvex ? &sw.reflector((i + 1) % 3) : &sw.reflector(0));
        if (path == Path::uplink) d.push_back(prog == Program::talvex ? &sw.reflector(i) : &sw.reflector(0));
        switch (path) {
        case Path::local:
        case Path::uplink: v.push_back(sw.gateway_stream(module, d)); break;
        case Path::link: v.push_back(sw.reflector_stream(i, module, d)); break;
        case Path::cross: v.push_back(sw.reflector_stream(i, static_cast<char>('A' + (i + 1) % 3), d)); break;
        }
    }
    return v;
}

// The forwarder sends every datagram to the same set of peers the program would.
std::vector<std::string> forwarder_dests(Swarm &sw, Path path) {
    std::vector<std::string> all = sw.forwarder_destinations();  // gateway, reflectors, users
    std::vector<std::string> d;
    if (path == Path::link || path == Path::cross) d.push_back(all[0]);
    // Index 0 is the gateway and 1 to 3 are the reflectors, so user 0 is entry 1 + 3 + 0 = 4. The
    // order comes from the Swarm constructor.
    for (int i = 0; i < sw.users(); ++i) d.push_back(all[1 + REFLECTORS + i]);
    if (path == Path::cross || path == Path::uplink) d.push_back(all[1]);
    return d;
}

void sleep_until(uint64_t mono_ns) {
    timespec t;
    t.tv_sec = static_cast<time_t>(mono_ns / 1000000000ull);
    t.tv_nsec = static_cast<long>(mono_ns % 1000000000ull);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != 0) {
    }
}

// Waits until every expected voice frame came or nothing came for a while; returns the
// time the last one arrived.
uint64_t drain(Swarm &sw) {
    uint64_t last = sw.received_voice();
    uint64_t last_change = now_mono_ns();
    // Two limits apply: 3 s in all, and 300 ms without a new frame, so lost datagrams cannot hold
    // the run up.
    const uint64_t give_up = last_change + 3000000000ull;
    while (now_mono_ns() < give_up) {
        const uint64_t got = sw.received_voice();
        if (got >= sw.expected_voice()) return now_mono_ns();
        if (got != last) {
            last = got;
            last_change = now_mono_ns();
        } else if (now_mono_ns() - last_change > 300000000ull) {
            break;
        }
        usleep(1000);
    }
    // With frames missing, the time of the last arrival is returned, which keeps the idle wait out
    // of the measured seconds.
    return last_change;
}

void paced(Swarm &sw, std::vector<Stream> &st, int frames, bool keepalives) {
    for (Stream &s : st) s.send_header();
    // next moves on by a fixed 20 ms and not from the current time, so a late wake-up does not
    // shift the later frames.
    uint64_t next = now_mono_ns();
    uint64_t next_keepalive = next + 1000000000ull;
    for (int f = 0; f < frames; ++f) {
        for (Stream &s : st) s.send_voice(f + 1 == frames);
        next += 20000000ull;  // 50 frames a second per stream
        if (keepalives && next >= next_keepalive) {
            sw.keepalives(true);
            next_keepalive += 1000000000ull;
        }
        sleep_until(next);
    }
}

// Back to back, with at most a few frames per stream not yet delivered, so the run
// measures what the program sustains rather than how fast a socket buffer overflows.
void flood(Swarm &sw, std::vector<Stream> &st, int frames, bool keepalives) {
    constexpr uint64_t WINDOW = 16;
    for (Stream &s : st) s.send_header();
    uint64_t fanout = 0;
    for (Stream &s : st) fanout += s.dests.size();
    fanout = fanout / st.size();
    if (fanout == 0) fanout = 1;
    uint64_t next_keepalive = now_mono_ns() + 1000000000ull;
    for (int f = 0; f < frames; ++f) {
        for (Stream &s : st) {
            const uint64_t waited_from = now_mono_ns();
            // Outstanding copies divided by the mean fan-out give the frames in flight. With 3
            // streams to 10 users each, sending pauses at 48 frames, or 480 copies. Lost copies
            // stay in the difference for good, so without the 5 ms limit they could block the
            // sender forever.
            while ((sw.expected_voice() - sw.received_voice()) / fanout >= WINDOW * st.size() &&
                   now_mono_ns() - waited_from < 5000000ull)
                usleep(20);
            s.send_voice(f + 1 == frames);
        }
        if (keepalives && now_mono_ns() >= next_keepalive) {
            sw.keepalives(true);
            next_keepalive += 1000000000ull;
        }
    }
}

}  // namespace

// Binds the peers' sockets, starts the program, registers users and links, warms up, measures and
// tears down. Once the site is written, each exit goes through finish, which ends the program and
// removes the site directory.
Result run(const Case &c, Program prog, const Settings &s) {
    Result r;
    Site site;
    const bool talvex = prog == Program::talvex;
    site.dcs = c.dcs_links;
    site.dcs_homes = talvex && c.dcs_links && c.path != Path::local;
    site.mqtt_port = talvex ? s.mqtt_port : 0;
    if (!write_site(site, c.users, REFLECTORS)) {
        r.error = "cannot write the site files";
        remove_site(site);
        return r;
    }
    const int fwd_port = talvex ? 0 : free_port();
    auto sw = std::make_unique<Swarm>(site, c.users, talvex, fwd_port, c.ref_users ? Kind::user_ref : Kind::user_xrf);
    pid_t pid = -1;
    if (sw->ok()) {
        if (talvex) {
            pid = spawn({s.talvex, site.dir + "/talvex.cfg", site.dir + "/talvex.log"});
        } else {
            std::vector<std::string> argv = {s.forwarder, "--listen", std::string(ENGINE_IP) + ":" + std::to_string(fwd_port),
                                             "--seconds", "300"};
            for (const auto &d : forwarder_dests(*sw, c.path)) argv.push_back(d);
            pid = spawn(argv);
        }
    }
    // Keeps the first error, then closes the peers and joins the receiver thread before stopping
    // the program. The success path comes here too, with an empty text, so a bad exit can still
    // turn a good measurement into a failure.
    auto finish = [&](const std::string &err) {
        if (r.error.empty()) r.error = err;
        sw.reset();
        // A program that crashed, or did not end cleanly on SIGTERM, fails the run.
        const int status = pid > 0 ? stop(pid) : 0;
        if (pid > 0 && (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
            r.ok = false;
            if (r.error.empty()) r.error = "the program did not end cleanly (status " + std::to_string(status) + ")";
        }
        remove_site(site);
        return r;
    };
    if (!sw->ok()) return finish(sw->error());
    if (pid <= 0) return finish("cannot start the program");
    sw->start_receiver();

    if (talvex) {
        // Registration is read from counters that the receiver thread fills, so start_receiver has
        // to come first.
        if (!sw->connect(c.path != Path::local, 15000)) return finish(sw->error());
    }

    // Warm-up: a short stream per module, so the measured part starts with every page touched
    // and, for the forwarder, proves it is listening.
    {
        std::vector<Stream> warm = streams_for(*sw, c.path, prog);
        const uint64_t deadline = now_mono_ns() + 10000000000ull;
        do {
            sw->reset_counts();
            paced(*sw, warm, 10, false);
            drain(*sw);
        } while (sw->received_voice() == 0 && now_mono_ns() < deadline && running(pid));
        if (sw->received_voice() == 0) return finish("no datagram came through the warm-up");
    }

    // The measured part gets zeroed counts and new streams with their own ids.
    sw->reset_counts();
    std::vector<Stream> st = streams_for(*sw, c.path, prog);
    const ProcSample before = sample_proc(pid);
    const uint64_t t0 = now_mono_ns();
    if (c.mode == Mode::paced)
        paced(*sw, st, static_cast<int>(s.seconds * 50), talvex);
    else
        flood(*sw, st, s.flood_frames, talvex);
    // CPU time is sampled after the drain, so work on datagrams still queued when sending stopped
    // is counted too.
    const uint64_t t1 = drain(*sw);
    const ProcSample after = sample_proc(pid);
    if (!before.ok || !after.ok) return finish("cannot read the program's /proc entries");

    r.cpu_ns = after.cpu_ns - before.cpu_ns;
    r.relayed = sw->received_stream_frames();
    r.voice_expected = sw->expected_voice();
    r.voice_received = sw->received_voice();
    r.seconds = (t1 - t0) / 1e9;
    r.rss_kib = after.rss_kib;
    // Joining the thread first makes sure its last batch of latencies has been handed over.
    sw->stop_receiver();
    r.latencies_ns = sw->take_latencies();
    r.ok = r.relayed > 0;
    return finish(r.ok ? "" : "nothing relayed");
}

}  // namespace fanout
