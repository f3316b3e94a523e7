// The link engine's shared state: one instance, read and changed by every
// handler on the engine thread. Tests start from a fresh one with engine_fresh().
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"

class wxRegEx;
struct send_batch;
struct SendBatchDeleter {
    void operator()(send_batch *b) const;
};

// The version peers see in status replies and the log; the package version is TALVEX_PROJECT_VERSION.
constexpr const char *ENGINE_VERSION = "2.78";
constexpr int LINK_COUNTDOWN = 30;

// The link protocol a peer speaks; none for a free record.
enum class link_proto { xrf, ref, dcs, none };

// What a DCS link needs beyond the others: each frame to the peer carries the stream's
// header fields and a frame counter, and the peer's streams may stop without a last frame.
struct dcs_link_state {
    unsigned char out_sid[2];      // the stream whose header fields are held; 0, 0: none
    unsigned char out_fields[39];  // flags, rpt2, rpt1, ur, my, sfx as they leave
    uint32_t out_counter;          // frames sent in that stream
    unsigned char out_seq;         // seq of the last frame sent
    unsigned char out_frame[100];  // the frame on its way (a queued send points here)
    bool in_active;                // a stream from the peer is on its way to us
    unsigned char in_sid[2];
    unsigned char in_ended[2];     // the peer's last ended stream: late frames of it start nothing
    unsigned char in_seq;          // seq of its newest frame
    int64_t in_last_ms;            // clock_ms() of its newest frame
};

// One outbound link per local module: index 0, 1, 2 for A, B, C.
struct link_record {
    char remote_call[9];      // 8 characters space padded; first byte NUL when free
    sockaddr_in remote_addr;  // the peer's address and port
    link_proto proto;         // set once, when the link is requested or admitted
    char local_module;
    char remote_module;
    int16_t countdown;
    unsigned char connected;
    unsigned char out_stream_id[2];
    dcs_link_state dcs;
};

// A dongle user connected to us over XRF ('x') or REF ('p').
struct inbound {
    char call[9];
    sockaddr_in addr;
    int16_t countdown;
    char client;
    char mod;
    int64_t status_due_ms;  // clock_ms at which its status replies are back within their rate
};

// A module's home reflector and how the way back to it stands.
struct home_record {
    char call[9];         // 8 characters space padded, as request_link takes it; first byte NUL: no home
    char module;          // the home's module
    bool user_unlinked;   // unlinked on purpose: stays so until the module has been quiet
    time_t next_try;      // when the next link request goes out; 0: none planned
    int pause;            // seconds before the try after next, doubled up to a bound
    time_t quiet_since;   // start-up or the user's unlink; the module's air may be newer
};

// The stream on the air of a module, as the dashboard shows it.
struct air_record {
    bool active;
    unsigned char stream_id[2];
    char my[9];
    char from[24];  // "RF" for the local repeater, else the link's or dongle's name
    time_t since;
    time_t last_frame;
    time_t heard;  // last transmission on the module, either direction; 0: none yet
};

// A stream passing through and who sent its header: only that sender (or the local
// gateway, from nullptr) may send its voice frames and end it.
struct stream_entry {
    bool used;
    bool local;         // the local gateway's
    unsigned char id[2];
    sockaddr_in from;   // the peer's address and port
    time_t last;        // its last frame
};
// Streams followed at once: the local gateway's and the links' (three each, one per module)
// and room for the dongle users'. Beyond it the stream heard from longest ago gives way.
constexpr int STREAMS_MAX = 32;

// Keyed by the peer's dotted IPv4 text; the map owns its records.
using inbound_map = std::map<std::string, std::unique_ptr<inbound>>;

// A link request whose host name is still being looked up (one per local module).
struct link_wait {
    bool waiting = false;
    char call[9]{};
    char to_module = ' ';
    std::string host;
    long port = 0;
    time_t since = 0;
};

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

// The control socket and its clients (control.cpp, beside the loop).
struct ControlServer;
struct ControlServerDeleter {
    void operator()(ControlServer *c) const;
};

// The background host-name resolver (resolve.cpp).
struct Resolver;
struct ResolverDeleter {
    void operator()(Resolver *r) const;
};

// A kind of log line a sender keeps provoking: logged once, then counted for a minute.
struct log_limit_entry {
    time_t since;      // start of the current minute
    int held;          // lines not written in it
    std::string last;  // the last of them
};
// The sender's address text and the line's format.
using log_limit_key = std::pair<std::string, std::string>;

// Our own transmissions to the local gateway, played frame by frame by the loop.
enum class air_kind { announcement, ack, echo };

struct FileCloser {
    void operator()(FILE *f) const {
        if (f) fclose(f);
    }
};

struct transmission {
    air_kind kind = air_kind::ack;
    char module = ' ';
    bool started = false;   // its turn on the module's air has come
    int64_t due_ms = 0;     // clock_ms of its next step: the first frame, then each following one
    int sent = 0;           // ack and echo: frames sent so far
    unsigned char stream_id[2]{};
    char text[21]{};        // the slow-data text (announcement, acknowledgement)
    bool has_text = false;  // announcement: the text replaces the file's own slow data
    int next_text_frame = 1;
    char request[67]{};     // announcement: "M_file.dat", the text cut off
    std::unique_ptr<FILE, FileCloser> file;  // announcement: the DVTOOL file while it plays
    char path[260]{};
    std::vector<unsigned char> frames;  // echo: voice and slow data, ECHO_FRAME_BYTES a frame
};

// Transmissions holding or waiting for one module's air; the front one plays.
constexpr size_t AIR_QUEUE_MAX = 4;

// A local transmission recorded for the echo test: 60 s at 50 frames a second at most.
constexpr int ECHO_MAX_FRAMES = 3000;
constexpr int ECHO_FRAME_BYTES = 12;  // 9 voice bytes, 3 slow-data bytes
struct echo_recording {
    bool active = false;
    bool cut = false;  // longer than ECHO_MAX_FRAMES
    unsigned char stream_id[2]{};
    char my[9]{};
    std::vector<unsigned char> frames;
};

struct Engine {
    Engine();
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    link_record to_remote_g2[3];
    inbound_map inbound_list;
    std::map<std::string, std::string> lh_list;     // my -> "time=rpt"
    std::map<std::string, std::string> dt_lh_list;  // "time=rpt" -> my
    std::map<std::string, std::string> gwy_list;    // call -> "host port"
    std::set<std::string> admin;
    std::set<std::string> link_unlink_user;
    std::unique_ptr<wxRegEx> ircRegEx;

    int xrf_g2_sock = -1;
    int ref_g2_sock = -1;
    int rptr_sock = -1;
    int dcs_g2_sock = -1;
    sockaddr_in toLocalg2{};
    sockaddr_in fromDst4{};
    sockaddr_in fromRptr{};

    unsigned char readBuffer[1024]{};
    unsigned char readBuffer2[1024]{};
    unsigned char queryCommand[64]{};
    char name1[9]{};
    char name2[9]{};
    unsigned char tracing[3][2]{};

    std::atomic<bool> keep_running{true};
    // Readable when a stop is asked for, so the loop's wait ends at once (engine_stop).
    int wake_fd = -1;
    std::deque<transmission> air[3];  // at most AIR_QUEUE_MAX each
    echo_recording echo[3];
    std::mt19937 air_ids{std::random_device{}()};  // stream ids of our own transmissions

    // Fan-out sends waiting to leave together (made up front, engine thread only).
    std::unique_ptr<send_batch, SendBatchDeleter> batch;

    // Processing loop
    time_t last_tick = 0;
    int64_t wake_at_ms = 0;  // the earliest clock_ms a timer asked the loop to wake at; 0: none

    // Rate-limited log lines (log_limit)
    std::map<log_limit_key, log_limit_entry> log_limits;
    int log_limit_others = 0;
    time_t log_limit_others_since = 0;
    char notify_msg[64]{};
    std::atomic<unsigned long> loop_passes{0};  // shows from outside whether the loop sleeps when idle
    int reported_select_errno = 0;  // the last select error logged; 0 after a good wait
    int reported_recv_errno = 0;    // the last receive error logged

    // Host names: DNS servers as "ip:port,ip:port" (empty: the system's resolvers),
    // the resolver with the addresses it knows, and the link requests waiting on it.
    std::string dns_servers;
    std::unique_ptr<Resolver, ResolverDeleter> resolver;
    bool gwys_resolve_due = false;
    link_wait link_waits[3];

    // The gateway list file: watched by the tick once it has been read.
    bool gwys_watched = false;
    file_signature gwys_read;

    // The control socket (CONTROL_SOCKET), served by the loop; null when there is none.
    std::unique_ptr<ControlServer, ControlServerDeleter> control;

    // Configuration, with the values held before the file is read
    char OWNER[9]{};
    char LOGIN_CALL[9]{};
    char ADMIN[9]{};
    char LINK_UNLINK_USER[9]{};
    bool ONLY_ADMIN_LOGIN = false;
    bool ONLY_LINK_UNLINK = false;
    bool QSO_DETAILS = false;
    bool RPTR_ACK = true;
    bool ANNOUNCE = false;
    int RMT_XRF_PORT = 30001;
    int RMT_REF_PORT = 20001;
    char MY_TALVEX_IP[16]{};
    int MY_TALVEX_PORT = 18997;
    char TO_G2_EXTERNAL_IP[16]{};
    int TO_G2_EXTERNAL_PORT = 40000;
    char GWYS[261]{};
    char STATUS_FILE[261]{};
    char ANNOUNCE_DIR[261]{};
    char SHELL_BIN[261]{};
    int DELAY_BETWEEN = 20;
    int DELAY_BEFORE = 1;
    char LINK_AT_STARTUP[9]{};
    int MAX_DONGLES = 5;
    int SAVED_MAX_DONGLES = 5;

    // Optional keys, not among the required ones
    char HOME_A[9]{};
    char HOME_B[9]{};
    char HOME_C[9]{};
    int RELINK_SECONDS = 600;
    char STATUS_JSON[261]{};
    char DASHBOARD[64]{};
    char CONTROL_SOCKET[108]{};  // a Unix socket path: at most sun_path's 107 characters
    int RMT_DCS_PORT = 30051;
    bool ECHO = true;

    // Home reflectors, streams on the air and the machine-readable status
    home_record home[3]{};
    air_record on_air[3]{};
    stream_entry streams[STREAMS_MAX]{};
    time_t link_since[3]{};
    std::string link_seen[3];                                       // what link_since dates
    std::map<std::string, std::pair<std::string, time_t>> dongle_since;  // ip -> (call, since)
    std::string status_json_written;
    time_t status_json_time = 0;
    // Reports due at the end of the loop's pass (status_changed, json_changed).
    bool status_file_due = false;
    bool status_json_due = false;

    // Announcement requests the handlers made, played by the loop after each handler.
    std::deque<std::string> announce_requests;
};

// The one shared instance.
Engine &E();
// Replace the instance with a fresh one (tests; process start).
void engine_fresh();
// Clears keep_running and wakes the loop; safe in a signal handler and from any thread.
void engine_stop();
// Ends the loop's current wait (work asked for from a signal handler or another thread).
void engine_wake();

// Records and helpers shared by the handlers.
void clear_link(link_record &r);  // every later clearing: local_module becomes a space
int module_index(char m);         // 'A'..'C' -> 0..2, else -1
bool link_in_use(const link_record &r);
// The link record is in use, speaks proto and its peer is the sender: address and port.
bool link_matches(const link_record &r, link_proto proto, const sockaddr_in &from);
// The protocol of a gateway-list entry on this port: RMT_XRF_PORT is XRF, RMT_DCS_PORT
// DCS, any other REF.
link_proto listed_protocol(long port);
// "XRF", "REF", "DCS"; "" for none.
const char *proto_name(link_proto p);
// remote_call cut at its first space, as the announcements show it.
std::string call_cut(const char *call);

// Whether a callsign text (up to its terminator) matches the callsign pattern ircRegEx.
bool irc_matches(const char *call);
// Whether one more dongle user, of either protocol, would exceed MAX_DONGLES.
bool dongles_full();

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
