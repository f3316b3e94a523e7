// SPDX-License-Identifier: GPL-2.0-or-later
// The core's state: the configuration in use, sockets, the gateway list, the last-heard
// table, the resolver, the loop's timing and the requests the layers above leave for the
// loop. One instance, on the engine thread; the links, the site side, the reports and the
// top keep theirs in state of their own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>

#include "core/access_list.h"
#include "core/announce_request.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/events.h"
#include "core/gwys.h"
#include "core/last_heard.h"
#include "core/peer.h"
#include "core/proto.h"

struct send_batch;
struct SendBatchDeleter {
    void operator()(send_batch *b) const;
};

// The version peers see in status replies, the DCS connect and the log; the package's
// version is TALVEX_PROJECT_VERSION.
constexpr const char *ENGINE_VERSION = "2.78";

// The gateway list file as it was when last read: a change of any of these makes the tick
// read it again. All zero: the file was not there.
struct file_signature {
    bool exists = false;
    bool is_directory = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const file_signature &o) const {
        return exists == o.exists && is_directory == o.is_directory && dev == o.dev && ino == o.ino &&
               size == o.size && mtime_ns == o.mtime_ns;
    }
    bool operator!=(const file_signature &o) const { return !(*this == o); }
};
struct stat;
// A file's signature from its stat; the signature of the file at path now (all zero when
// it is not there).
file_signature file_signature_of(const struct stat &st);
file_signature path_signature(const char *path);

// The background host-name resolver (resolve.cpp).
struct Resolver;
struct ResolverDeleter {
    void operator()(Resolver *r) const;
};

// A kind of log line a sender keeps provoking: logged once, then counted for a minute.
struct log_limit_entry {
    int64_t since_ms;  // start of the current minute
    int held;          // lines not written in it
    std::string last;  // the last of them
};
// The sender's address and the line's format.
using log_limit_key = std::pair<peer_addr, std::string>;

struct Engine {
    Engine();
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // The configuration in use (cfg(), config_use).
    config config_in_use;

    std::map<std::string, gateway_entry> gwy_list;  // call (8 characters) -> its entry
    std::unique_ptr<std::regex> callsign_pattern;
    last_heard_table last_heard;

    // The link protocols' sockets, by protocol (link_proto) and family (0 IPv4, 1 IPv6: on
    // MY_TALVEX_IP6); -1 while closed or not set. The local gateway's is rptr_sock.
    int link_socks[LINK_PROTOCOLS][SOCKET_FAMILIES];
    int rptr_sock = -1;
    peer_addr local_gateway;

    // What the loop reads a datagram into; its handler sees it as the datagram's bytes.
    unsigned char receive_buffer[1024]{};

    std::atomic<bool> keep_running{true};
    // Readable when a stop is asked for, so the loop's wait ends at once (engine_stop).
    int wake_fd = -1;

    // Fan-out sends waiting to leave together (made up front, engine thread only).
    std::unique_ptr<send_batch, SendBatchDeleter> batch;

    // Processing loop, on the monotonic clock
    int64_t last_tick_ms = 0;
    int64_t wake_at_ms = 0;  // the earliest clock_ms a timer asked the loop to wake at; 0: none
    std::atomic<unsigned long> loop_passes{0};  // shows from outside whether the loop sleeps when idle
    int reported_select_errno = 0;  // the last select error logged; 0 after a good wait
    int reported_recv_errno = 0;    // the last receive error logged

    // Rate-limited log lines (log_limit)
    std::map<log_limit_key, log_limit_entry> log_limits;
    int log_limit_others = 0;
    int64_t log_limit_others_since_ms = 0;

    // Host names: DNS servers as "ip:port,ip:port" (empty: the system's resolvers) and
    // the resolver with the addresses it knows.
    std::string dns_servers;
    std::unique_ptr<Resolver, ResolverDeleter> resolver;
    bool gwys_resolve_due = false;

    // The gateway list file: watched by the tick once it has been read.
    bool gwys_watched = false;
    file_signature gwys_read;

    // The access list in force (ACCESS_LIST), watched like the gateway list.
    access_list access;
    file_signature access_read;

    // Reports due at the end of the loop's pass (status_changed, json_changed).
    bool status_file_due = false;
    bool status_json_due = false;
    // Announcements asked for, played by the loop after each pass.
    std::deque<announcement> announcements;
    // A phrase recording armed on each module, as the status shows it (written by the site's recorder).
    struct recording_shown {
        bool armed = false;
        char name[40]{};       // "voice/A"
        int64_t until_ms = 0;  // clock_ms when the arming lapses
    } recordings_shown[3];
    // What happened, for the reports that publish it (events.h); kept only while one does.
    bool events_on = false;
    std::deque<site_event> events;
    unsigned long events_dropped = 0;
};

// The one shared instance.
Engine &E();
// Replace the core's instance with a fresh one, every configuration key at its default
// (engine_fresh does every layer's).
void core_fresh();
// The socket of link protocol p on a family (0 IPv4, 1 IPv6); p is not none.
inline int &link_sock(link_proto p, int family) { return E().link_socks[static_cast<int>(p)][family]; }
// Clears keep_running and wakes the loop; safe in a signal handler and from any thread.
void engine_stop();
// Ends the loop's current wait (work asked for from a signal handler or another thread).
void engine_wake();

int module_index(char m);  // 'A'..'C' -> 0..2, else -1
// A callsign without its padding, as announcements, logs and events show it: its text (8
// characters at most, up to a zero byte) less its trailing spaces.
std::string call_cut(const char *call);

// Whether a callsign text (up to its terminator) matches the callsign pattern callsign_pattern.
bool matches_callsign_pattern(const char *call);

// A timer wants the loop's attention at clock_ms() time at_ms: the loop's next wait ends
// then at the latest. The pollers of timers_run ask again after every pass.
inline void wake_by(int64_t at_ms) {
    Engine &e = E();
    if (e.wake_at_ms == 0 || at_ms < e.wake_at_ms) e.wake_at_ms = at_ms;
}

// Something the status file shows (links, dongle users) changed: the loop rewrites it,
// and the status JSON, once at the end of its pass.
inline void status_changed() {
    E().status_file_due = true;
    E().status_json_due = true;
}
// Something only the status JSON shows (a stream on the air, a home's state) changed.
inline void json_changed() { E().status_json_due = true; }
