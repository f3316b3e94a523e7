// SPDX-License-Identifier: GPL-2.0-or-later
// Shared test support: loopback UDP peers, log capture, a fake clock and an
// engine with its three sockets bound on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/peer.h"
#include "core/state.h"
#include "time_factor.h"
#include "links/link_record.h"
#include "links/state.h"
#include "site/state.h"
#include "talvex.h"

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const char *s, size_t n);
Bytes bytes_of(const std::string &s);

// A UDP port that is free on 127.0.0.1 to 127.0.0.5 right now.
int free_port();

// A fake peer: a UDP socket bound to a loopback address of either family. share_port lets
// it hold a port the engine's wildcard socket holds too, as a host of its own would.
class Udp {
public:
    explicit Udp(const char *ip = "127.0.0.1", int port = 0, bool share_port = false);
    ~Udp();
    Udp(const Udp &) = delete;
    Udp &operator=(const Udp &) = delete;

    bool ok() const { return fd_ >= 0; }
    int port() const;
    const std::string &ip() const { return ip_; }
    void send(const Bytes &b, const char *ip, int port) const;
    void send(const void *data, size_t len, const char *ip, int port) const;
    // One datagram within timeout_ms; empty when none came.
    Bytes recv(int timeout_ms = 500);
    // The same with the bound as given, not lengthened where the tests run slower.
    Bytes recv_within(int timeout_ms);
    // Every datagram that arrives until timeout_ms pass without one.
    std::vector<Bytes> drain(int quiet_ms = 150);
    sockaddr_in last_from{};  // the last IPv4 sender
    peer_addr last_peer;      // the last sender, of either family

private:
    int fd_ = -1;
    std::string ip_;
};

// The next datagram of one length that reaches u within ms, skipping others; empty when none came.
Bytes next_of(Udp &u, size_t len, int ms = 3000);
// Datagrams of one length that reach u until `want` came or ms pass, skipping others.
std::vector<Bytes> collect(Udp &u, size_t len, size_t want, int ms = 3000);

// Collects the engine's log lines (messages without their time stamp).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    std::vector<std::string> raw() const;  // with time stamps
    bool has(const std::string &needle) const;
    int count(const std::string &needle) const;
    void clear();
    std::string dump() const;

private:
    static void sink(void *ctx, const char *line, int len);
    mutable std::mutex mu_;
    std::vector<std::string> raw_;
};

// Waits for a line holding needle, as threads of the engine log while the test runs;
// false when timeout_ms pass first.
bool wait_for(const LogCapture &log, const std::string &needle, int timeout_ms = 10000);

// Drives the monotonic clock_ms() and the wall clock wall_now() from the test; the wall
// clock follows the monotonic one in whole seconds, unless stepped on its own.
struct FakeClock {
    // Both clocks at start (seconds); the engine's next tick a second away.
    static void install(time_t start);
    static void advance(int seconds);
    static void advance_ms(int64_t ms);
    // The date set back or forward, as NTP steps it: the monotonic clock does not move.
    static void step_wall(int64_t seconds);
    static void uninstall();
    static time_t now;  // the wall clock
};

// Changes the configuration in use, as reading a file with those values would have set it.
void configure(const std::function<void(config &)> &change);
// LINK_AT_STARTUP as reading text in the file sets it; none for a text the file is refused for.
link_target startup_target(const char *text);
// The gateway list as its file writes it: call -> "host port".
std::map<std::string, std::string> listed_gateways();

// Fills module idx's link record as it would stand (test set-up; connected without the
// announcement of a confirmation).
link_record &put_link(int idx, const char *call8, const char *ip, int port, char remote_module, bool connected);

// The address ip (no port): a dongle user's key in dongle_users.
peer_addr host(const char *ip);
// An address key's value as the configuration holds it: host(ip), or none for "" (unset).
peer_addr config_address(const char *ip);
// Frees a link record as it stands, without the goodbyes of an ending (test set-up).
void free_link(link_record &r);
// The three link records byte for byte, to show that something left them as they were.
struct link_snapshot {
    unsigned char bytes[3][sizeof(link_record)];
};
link_snapshot snapshot_links();
bool operator==(const link_snapshot &a, const link_snapshot &b);
// The last-heard entry of call (8 characters) as "time=repeater"; "" when it is not listed.
std::string heard_as(const char *call);
// The port of a fake's sender.
inline int port_of(const sockaddr_in &a) { return ntohs(a.sin_port); }

// A fresh engine with test configuration and its sockets bound on 127.0.0.1.
class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs passes of the processing loop.
    void pump(int passes = 3);
    // Sends a datagram to one of the engine's ports from a peer and serves it.
    void deliver(Udp &peer, const Bytes &b, int engine_port);

    // With the FakeClock installed: moves the clock on to the time the loop asked to wake
    // at (10 ms at most) and runs a pass, until done() holds; false when max_ms of clock
    // time pass first. Our own transmissions play this way, frame by frame.
    bool play_until(const std::function<bool()> &done, int max_ms = 120000);
    // The same, keeping every datagram that reaches gw meanwhile, in order (read after
    // each pass, so a long playback cannot overflow the socket's buffer).
    std::vector<Bytes> play_collect(Udp &gw, const std::function<bool()> &done, int max_ms = 120000);

    // Fills a link record directly.
    void set_link(int idx, const char *call8, const char *ip, int port, char remote_module, bool connected);
    // Adds a dongle user directly.
    dongle_user &add_dongle(const char *ip, int port, const char *call, dongle_kind kind);

    std::string status_text() const;
    // Runs the loop until n announcements were played (from files that do not exist, so the
    // log names each one's file and text); their "sending File:" lines, sorted.
    std::vector<std::string> announced_files(int n);
    // What announced_files shows for these announcements: a file of tmpdir, the module, the
    // 20-character text; sorted as it sorts them.
    struct announcement {
        const char *file;
        char module;
        const char *text;
    };
    std::vector<std::string> announcement_lines(const std::vector<announcement> &played) const;
    // The fake clock installed at its usual start, the tick a second away: the engine ticks
    // only when the test moves the clock.
    void tick_on_fake_clock();

    LogCapture log;
    std::string tmpdir;
    int xrf_port = 0, ref_port = 0, rptr_port = 0, g2_port = 0, dcs_port = 0;
    static constexpr const char *OWNER = "TE1ST   ";
};

std::string read_file(const std::string &path);
// The file at path once it holds needle (shown) or no longer holds it (!shown), as a
// program rewrites it; its last content when ms pass first.
std::string file_showing(const std::string &path, const std::string &needle, bool shown = true, int ms = 3000);
void write_file(const std::string &path, const std::string &text);

// A complete configuration of the engine on loopback, every key once: files in dir, the
// given ports (RMT_DCS_PORT a free one of its own). A value in over replaces the key's value ("-" drops the key; a key not
// in the list is added at the end).
std::string config_text(const std::map<std::string, std::string> &over, const std::string &dir, int xrf, int ref,
                        int rptr, int g2);

// A new directory "/tmp/<prefix>_XXXXXX" of the test's own; empty when none could be made.
std::string make_temp_dir(const char *prefix);
// Removes a directory with everything in it; an empty name removes nothing.
void remove_temp_dir(const std::string &dir);
