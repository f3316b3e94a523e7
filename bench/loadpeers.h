// SPDX-License-Identifier: GPL-2.0-or-later
// Fake peers on loopback that drive a running console program from outside: the local
// gateway, linked reflectors and dongle users, each a UDP socket of its own. Shared by the
// fan-out benchmark and the soak tool. Every address is 127.0.0.x or 127.0.1.x.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace loadpeers {

// Ports and files of one program under test, in a private temporary directory.
struct Site {
    std::string dir;
    int xrf_port = 0;
    int ref_port = 0;
    int my_port = 0;  // where the program listens for the local gateway
    int gw_port = 0;  // where the fake local gateway listens
    int dcs_port = 0;
    int max_users = 0;
    int reflectors = 0;
    bool dcs = false;        // the reflectors are DCS reflectors DCS001 ... instead of XRF ones
    bool dcs_homes = false;  // the program links module A+i to reflector i at start-up (DCS only)
    int mqtt_port = 0;       // the program publishes to an MQTT broker on loopback at this port; 0: none
};

constexpr const char *OWNER = "N0CALL";
constexpr const char *ENGINE_IP = "127.0.0.1";
constexpr const char *GATEWAY_IP = "127.0.0.9";

// 127.0.0.2, .3, ... for reflector i; 127.0.1.1, ... for XRF dongle user i, 127.0.2.1, ...
// for REF dongle user i.
std::string reflector_ip(int i);
std::string user_ip(int i, bool ref = false);
std::string reflector_call(int i, bool dcs = false);  // "XRF001" ... or "DCS001" ...
std::string user_call(int i);       // "K1AA" ... (8 characters with padding)

// A UDP port free on every loopback address a site uses.
int free_port();
// A TCP port free on 127.0.0.1 right now (for a broker); 0 when none could be had.
int free_tcp_port();
// Makes the directory, the configuration (no announcements or acknowledgements, quiet
// log) and a gateway list naming the reflectors; false when something cannot be written.
// Set s.dcs and s.dcs_homes first for DCS reflectors.
bool write_site(Site &s, int max_users, int reflectors);
void remove_site(const Site &s);
std::string site_config(const Site &s);

// Starts a program with its output to out_path (or /dev/null); -1 on failure.
pid_t spawn(const std::vector<std::string> &argv, const std::string &out_path = "");
// SIGTERM, then SIGKILL if it has not ended within timeout_ms; its exit status or -1.
int stop(pid_t pid, int timeout_ms = 5000);
bool running(pid_t pid);
// rel taken from the directory of the running program, as the build tree places the programs
// under test; rel itself when /proc cannot tell where that is.
std::string beside_this_program(const std::string &rel);

// CPU time of every live thread (from /proc/PID/task/*/schedstat, nanoseconds) and memory.
struct ProcSample {
    uint64_t cpu_ns = 0;
    uint64_t wait_ns = 0;  // runnable but waiting for a CPU: the machine, not the program
    long rss_kib = 0;
    long hwm_kib = 0;
    bool ok = false;
};
ProcSample sample_proc(pid_t pid);

uint64_t now_realtime_ns();
uint64_t now_mono_ns();

enum class Kind { gateway, reflector, user_xrf, user_ref };

struct Peer {
    Kind kind;
    int index = 0;
    int fd = -1;
    sockaddr_in addr{};
    std::string call;  // 8 characters
    char module = ' ';  // local module of a reflector's link
    // Written by the receiver thread.
    std::atomic<uint64_t> voice{0};
    std::atomic<uint64_t> headers{0};
    std::atomic<uint64_t> keepalives{0};
    std::atomic<bool> acked{false};
    // Written by the sending thread: voice frames this peer should get.
    std::atomic<uint64_t> expected{0};
};

// One voice stream from a peer: its header, then voice frames carrying the send time.
struct Stream {
    Peer *from = nullptr;
    sockaddr_in to{};  // the program's socket for this source
    std::vector<Peer *> dests;
    unsigned char id[2]{};
    char rpt2[9]{};  // 8 characters
    unsigned seq = 0;
    uint32_t sent = 0;
    bool dcs = false;  // from a DCS reflector: 100-byte frames, each carrying the header

    void send_header();
    // One voice frame; true when the kernel took it.
    bool send_voice(bool last);
};

// Everyone on the wire, plus the thread that receives for all of them.
class Swarm {
public:
    // Users are DONGLE-x (XRF) users, or DONGLE-p (REF) users when user_kind says so.
    Swarm(const Site &site, int users, bool talvex_target, int forwarder_port = 0, Kind user_kind = Kind::user_xrf);
    ~Swarm();
    Swarm(const Swarm &) = delete;
    Swarm &operator=(const Swarm &) = delete;

    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }

    Peer &gateway() { return *peers_[0]; }
    Peer &reflector(int i) { return *peers_[1 + i]; }
    Peer &user(int i) { return *peers_[1 + site_.reflectors + i]; }
    int users() const { return users_; }
    int reflectors() const { return site_.reflectors; }
    std::vector<Peer *> all_users();

    void start_receiver();
    void stop_receiver();

    // Registers the dongle users and links reflector i to local module A+i (when link is set;
    // DCS reflectors wait for the program's connect and acknowledge it); waits for the
    // program's answers, at most timeout_ms.
    bool connect(bool link, int timeout_ms);
    // Keepalives from every user and linked reflector (the program times them out otherwise).
    void keepalives(bool links);

    // A stream from the gateway on a module, from reflector i naming itself or naming another
    // local module (cross-link), or from an XRF user towards a module.
    Stream gateway_stream(char module, const std::vector<Peer *> &dests);
    Stream reflector_stream(int i, char via_module, const std::vector<Peer *> &dests);
    Stream user_stream(int i, char module, const std::vector<Peer *> &dests);

    uint64_t received_stream_frames() const;  // voice and headers, all peers
    uint64_t received_voice() const;
    uint64_t expected_voice() const;
    void reset_counts();
    // Latencies of the voice frames (ns, send to kernel receive time) since the last call.
    std::vector<uint32_t> take_latencies();

    std::vector<std::string> forwarder_destinations();

private:
    void receive_loop();
    sockaddr_in target(int port) const;
    unsigned char next_id_[2] = {1, 1};
    void new_id(unsigned char out[2]);

    Site site_;
    int users_;
    bool talvex_;
    int forwarder_port_;
    bool ok_ = false;
    std::string error_;
    std::vector<std::unique_ptr<Peer>> peers_;
    int epfd_ = -1;
    int stopfd_ = -1;
    std::thread rx_;
    std::atomic<bool> rx_run_{false};
    std::vector<uint32_t> lat_;
    std::atomic<bool> lat_busy_{false};
};

// Percentile (0..100) of a sample set in place; 0 when empty.
double percentile_us(std::vector<uint32_t> &v, double p);

}  // namespace loadpeers
