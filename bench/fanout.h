// SPDX-License-Identifier: GPL-2.0-or-later
// One measured run of a fan-out case against the console program or the bare forwarder,
// each in a fresh process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fanout {

enum class Path { local, link, cross, uplink };
enum class Mode { paced, flood };
enum class Program { talvex, bare };

const char *name(Path p);
const char *name(Mode m);
const char *name(Program p);

struct Case {
    Path path;
    int users;
    Mode mode;
    bool ref_users = false;  // DONGLE-p users over REF instead of DONGLE-x users over XRF
    bool dcs_links = false;  // the reflectors are DCS reflectors instead of XRF ones
};

struct Settings {
    std::string talvex;     // the console program
    std::string forwarder;  // the bare forwarder
    double seconds = 3;     // paced: length of the measured streams
    int flood_frames = 2000;  // flood: voice frames per stream
    int mqtt_port = 0;        // talvex publishes to the broker on this loopback port; 0: no MQTT
};

struct Result {
    bool ok = false;
    std::string error;
    uint64_t cpu_ns = 0;
    uint64_t relayed = 0;        // stream datagrams the peers received
    uint64_t voice_expected = 0;
    uint64_t voice_received = 0;
    double seconds = 0;
    long rss_kib = 0;
    std::vector<uint32_t> latencies_ns;
};

Result run(const Case &c, Program prog, const Settings &s);

}  // namespace fanout
