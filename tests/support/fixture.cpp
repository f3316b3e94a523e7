// SPDX-License-Identifier: GPL-2.0-or-later
#include "fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "core/clock.h"
#include "core/config.h"
#include "core/log.h"
#include "links/dongles.h"
#include "links/link_record.h"
#include "loop.h"
#include "talvex.h"

Bytes bytes_of(const char *s, size_t n) { return Bytes(s, s + n); }
Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

namespace {
// A trial: the socket closes again, so the port is free for its real user. A failed socket() gives
// -1, on which bind fails too.
bool can_bind(const char *ip, int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}
}  // namespace

// A port is claimed by a lock on its file in a directory all test programs share, held
// while the process may still use the port (its last claims; older ones belong to cases
// long torn down), so no two test programs running at once get the same one, however
// their bindings interleave. Few descriptors stay open: the engine's select wants low ones. Ports stay below the kernel's range for ephemeral
// ports, so no socket bound to port 0 elsewhere takes one between the check and the use.
int free_port() {
    constexpr int first = 20000, count = 12000;
    static const std::string dir = [] {
        const char *tmp = std::getenv("TMPDIR");
        std::string d = std::string(tmp && *tmp ? tmp : "/tmp") + "/talvex-test-ports";
        // The umask cuts mkdir's mode, so chmod sets it again; the sticky bit keeps users from
        // deleting one another's files.
        if (mkdir(d.c_str(), 01777) == 0) chmod(d.c_str(), 01777);  // whoever comes first, for everyone
        return d;
    }();
    // Starting from the pid makes programs run side by side begin at different ports: pid 30123
    // gives 30123 % 12000 = 6123, port 26123. Later calls go on from there and wrap after port
    // 31999.
    static int next = static_cast<int>(getpid() % count);
    static int held[64];
    static size_t claims = 0;
    for (int tries = 0; tries < count; ++tries) {
        const int p = first + (next++ % count);
        const std::string claim = dir + "/" + std::to_string(p);
        const int fd = open(claim.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        // The lock goes with the descriptor: it ends when fd is closed or the process dies, so a
        // crashed test leaves no claim, just an empty file.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);  // another test program holds it
            continue;
        }
        bool ok = true;
        for (const char *ip : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) ok = ok && can_bind(ip, p);
        if (!ok) {
            close(fd);
            continue;
        }
        // A ring of the last 64 claims. The 65th finds claims at 64, takes slot 0 and closes the
        // first claim's lock. Before that the slots hold no descriptor, and closing their 0 would
        // close standard input.
        int &slot = held[claims++ % std::size(held)];
        if (claims > std::size(held)) close(slot);
        slot = fd;
        return p;
    }
    return 0;
}

Udp::Udp(const char *ip, int port, bool share_port) : ip_(ip) {
    peer_addr at;
    if (!peer_parse(ip, port, at)) return;
    fd_ = socket(at.family, SOCK_DGRAM, 0);
    socket_address a;
    const socklen_t len = peer_sockaddr(at, a);
    const int one = 1;
    // Linux lets two UDP sockets share an address and port when both set this before bind.
    if (fd_ >= 0 && share_port) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd_ >= 0 && bind(fd_, &a.sa, len) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

Udp::~Udp() {
    if (fd_ >= 0) close(fd_);
}

int Udp::port() const {
    socket_address a{};
    socklen_t l = sizeof a;
    getsockname(fd_, &a.sa, &l);
    peer_addr p;
    return peer_from_sockaddr(&a.sa, l, p) ? p.port : 0;
}

void Udp::send(const Bytes &b, const char *ip, int port) const { send(b.data(), b.size(), ip, port); }

void Udp::send(const void *data, size_t len, const char *ip, int port) const {
    peer_addr to;
    if (!peer_parse(ip, port, to)) return;
    socket_address a;
    const socklen_t al = peer_sockaddr(to, a);
    sendto(fd_, data, len, 0, &a.sa, al);
}

// The wait goes through event_wait_ms here; recv_within takes its time as it stands, which suits
// collect(), whose deadline has been through it already.
Bytes Udp::recv(int timeout_ms) { return recv_within(event_wait_ms(timeout_ms)); }

Bytes Udp::recv_within(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return {};
    uint8_t buf[4096];
    socket_address from{};
    socklen_t l = sizeof from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, &from.sa, &l);
    if (n < 0) return {};
    peer_from_sockaddr(&from.sa, l, last_peer);
    // An IPv6 datagram leaves last_from alone, so it may be older than last_peer.
    if (from.sa.sa_family == AF_INET) last_from = from.v4;
    return Bytes(buf, buf + n);
}

std::vector<Bytes> Udp::drain(int quiet_ms) {
    std::vector<Bytes> out;
    for (;;) {
        Bytes b = recv_within(quiet_ms);  // a quiet time, no event: as long everywhere
        if (b.empty()) return out;
        out.push_back(std::move(b));
    }
}

Bytes next_of(Udp &u, size_t len, int ms) {
    const auto got = collect(u, len, 1, ms);
    return got.empty() ? Bytes{} : got[0];
}

// One deadline covers all the datagrams wanted, and those of another length are read and lost. At
// the deadline it returns what it has, so callers must check the size.
std::vector<Bytes> collect(Udp &u, size_t len, size_t want, int ms) {
    std::vector<Bytes> got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(event_wait_ms(ms));
    while (got.size() < want) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        Bytes b = u.recv_within(static_cast<int>(left));
        if (b.size() == len) got.push_back(std::move(b));
    }
    return got;
}

LogCapture::LogCapture() { log_add_sink(&LogCapture::sink, this); }
LogCapture::~LogCapture() { log_remove_sink(&LogCapture::sink, this); }

// A static function, as the log takes a plain pointer and ctx brings the object back. The lock
// covers lines logged by another thread while a test reads.
void LogCapture::sink(void *ctx, const char *line, int len) {
    auto *self = static_cast<LogCapture *>(ctx);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->raw_.emplace_back(line, len);
}

std::vector<std::string> LogCapture::raw() const {
    std::lock_guard<std::mutex> lock(mu_);
    return raw_;
}

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> out;
    for (const std::string &r : raw()) {
        // "MMDDYY at HH:MM:SS:" is 19 characters
        out.push_back(r.size() >= 19 ? r.substr(19) : r);
    }
    return out;
}

bool LogCapture::has(const std::string &needle) const { return count(needle) > 0; }

// Lines are searched singly: a needle across two lines is not found, and one that appears twice in
// a line counts once.
int LogCapture::count(const std::string &needle) const {
    int n = 0;
    for (const std::string &l : lines())
        if (l.find(needle) != std::string::npos) ++n;
    return n;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    raw_.clear();
}

std::string LogCapture::dump() const {
    std::string s;
    for (const std::string &l : raw()) s += l;
    return s;
}

// Real time, not the fake clock: this sleeps and runs no loop pass, so a line not there yet must
// come from another thread.
bool wait_for(const LogCapture &log, const std::string &needle, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(event_wait_ms(timeout_ms));
    while (!log.has(needle)) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

time_t FakeClock::now = 0;
namespace {
// Monotonic time in ms. The date is worked out from it and wall_step, so a step of the date leaves
// this clock alone: with fake_ms 1000500 and wall_step -10 the date is 1000 - 10 = 990.
std::atomic<int64_t> fake_ms{0};
std::atomic<int64_t> wall_step{0};  // seconds the wall clock was stepped by, apart from the monotonic one
time_t fake_wall() { return static_cast<time_t>(fake_ms.load() / 1000 + wall_step.load()); }
int64_t fake_clock_ms() { return fake_ms.load(); }
}  // namespace
void FakeClock::install(time_t start) {
    fake_ms = static_cast<int64_t>(start) * 1000;
    wall_step = 0;
    now = start;
    set_wall_clock(&fake_wall);
    set_clock_ms(&fake_clock_ms);
    // The next tick is a second away: no keepalive mixes into what a test's fakes receive.
    E().last_tick_ms = fake_ms;
}
void FakeClock::advance(int seconds) { advance_ms(static_cast<int64_t>(seconds) * 1000); }
// Moves both clocks. Part seconds add up in fake_ms: from a whole second, two steps of 600 ms move
// the date by one second.
void FakeClock::advance_ms(int64_t ms) {
    fake_ms += ms;
    now = fake_wall();
}
// Moves the date alone, forward or back, as setting a system's clock would; clock_ms() stays.
void FakeClock::step_wall(int64_t seconds) {
    wall_step += seconds;
    now = fake_wall();
}
void FakeClock::uninstall() {
    set_wall_clock(nullptr);
    set_clock_ms(nullptr);
}

void configure(const std::function<void(config &)> &change) {
    config c = cfg();
    change(c);
    config_use(c);
}

link_target startup_target(const char *text) {
    link_target t;
    (void)parse_link_target(text, std::strlen(text), target_form::local_first, t);
    return t;
}

std::map<std::string, std::string> listed_gateways() {
    std::map<std::string, std::string> m;
    for (const auto &kv : E().gwy_list) m[kv.first] = kv.second.host + " " + std::to_string(kv.second.port);
    return m;
}

peer_addr host(const char *ip) {
    peer_addr p;
    EXPECT_TRUE(peer_parse(ip, 0, p)) << ip;
    return p;
}

peer_addr config_address(const char *ip) { return ip[0] ? host(ip) : peer_addr{}; }

// call must be the full 8 characters, padded with spaces, as memcmp reads 8 bytes. Gives
// "when=rpt" of the first match, or an empty string when the call is not in the table.
std::string heard_as(const char *call) {
    const last_heard_table &t = E().last_heard;
    for (int i = 0; i < t.count; ++i)
        if (std::memcmp(t.entries[i].call, call, 8) == 0)
            return std::to_string(static_cast<long>(t.entries[i].when)) + "=" + t.entries[i].rpt;
    return "";
}

// The blanks matter: ControlFixture::free_rec takes a record as free when remote_call is empty and
// remote_module is a space, not zero.
void free_link(link_record &r) {
    r = link_record{};
    r.local_module = ' ';
    r.remote_module = ' ';
    r.proto = link_proto::none;
}

// Order counts: the directory and the ports go into the config, and config_use must come before
// open_sockets, which needs them. A failed ASSERT leaves just this method, so derived SetUps check
// HasFatalFailure() before going on.
void EngineFixture::SetUp() {
    engine_fresh();
    tmpdir = make_temp_dir("talvex_test");
    ASSERT_FALSE(tmpdir.empty());
    ASSERT_TRUE(compile_callsign_pattern());
    xrf_port = free_port();
    ref_port = free_port();
    rptr_port = free_port();
    g2_port = free_port();
    dcs_port = free_port();
    config c = config_defaults();
    std::memcpy(c.OWNER, OWNER, 9);
    std::memcpy(c.LOGIN_CALL, "TE1ST   ", 9);
    c.MY_TALVEX_IP = config_address("127.0.0.1");
    c.TO_G2_EXTERNAL_IP = config_address("127.0.0.1");
    c.RMT_DCS_PORT = dcs_port;
    c.RMT_XRF_PORT = xrf_port;
    c.RMT_REF_PORT = ref_port;
    c.MY_TALVEX_PORT = rptr_port;
    c.TO_G2_EXTERNAL_PORT = g2_port;
    snprintf(c.STATUS_FILE, sizeof c.STATUS_FILE, "%s/status.txt", tmpdir.c_str());
    snprintf(c.GWYS, sizeof c.GWYS, "%s/gwys.txt", tmpdir.c_str());
    snprintf(c.ANNOUNCE_DIR, sizeof c.ANNOUNCE_DIR, "%s", tmpdir.c_str());
    // Frames reach the gateway as they are relayed; the play-out's own tests turn it on.
    c.AIR_BUFFER_MS = 0;
    config_use(c);
    ASSERT_TRUE(open_sockets()) << log.dump();
    // Whether the kernel grants the receive buffers asked for depends on the machine, not the test.
    log.clear();
    loop_start();
}

// The clock functions are set for the whole process, so a test that left its own in place would
// hand them to the next.
void EngineFixture::TearDown() {
    close_sockets();
    FakeClock::uninstall();
    remove_temp_dir(tmpdir);
}

void EngineFixture::pump(int passes) {
    for (int i = 0; i < passes; ++i) loop_pass(20000);
}

void EngineFixture::deliver(Udp &peer, const Bytes &b, int engine_port) {
    peer.send(b, "127.0.0.1", engine_port);
    pump(2);
}

// Runs the loop through fake time without waiting for it. FakeClock must be installed, or
// advance_ms moves a clock that clock_ms() does not read. Gives false when max_ms of fake time is
// used up first.
bool EngineFixture::play_until(const std::function<bool()> &done, int max_ms) {
    const int64_t end = clock_ms() + max_ms;
    while (!done()) {
        const int64_t now = clock_ms();
        if (now >= end) return false;
        const int64_t wake = E().wake_at_ms;
        // Steps go towards the loop's next wake time, held between 1 and 10 ms: with now at 1000,
        // a wake at 1004 gives 4, one at 1500 gives 10, and one already past gives 1, so time
        // still moves on. A wake of 0 counts as none and gives 10.
        FakeClock::advance_ms(wake != 0 ? std::clamp<int64_t>(wake - now, 1, 10) : 10);
        if (!loop_pass(0)) return done();
    }
    return true;
}

std::vector<Bytes> EngineFixture::play_collect(Udp &gw, const std::function<bool()> &done, int max_ms) {
    std::vector<Bytes> got;
    auto take = [&] {
        for (Bytes b = gw.recv(0); !b.empty(); b = gw.recv(0)) got.push_back(std::move(b));
    };
    play_until(
        [&] {
            // Emptied before each done() check, so that a long run does not fill the socket's
            // buffer and lose datagrams.
            take();
            return done();
        },
        max_ms);
    take();
    return got;
}

void EngineFixture::set_link(int idx, const char *call8, const char *ip, int port, char remote_module, bool connected) {
    put_link(idx, call8, ip, port, remote_module, connected);
}

link_record &put_link(int idx, const char *call8, const char *ip, int port, char remote_module, bool connected) {
    peer_addr at;
    EXPECT_TRUE(peer_parse(ip, port, at)) << ip;
    char call[9];
    // Cut or padded to 8 characters: "XRF001" becomes "XRF001" and two spaces.
    std::snprintf(call, sizeof call, "%-8.8s", call8);
    const bool json_due = E().status_json_due;
    link_record &r = link_claim(idx, call, remote_module, listed_protocol(port), at, {});
    r.connected = connected ? 1 : 0;
    E().status_json_due = json_due;  // set up as it stands: no report asked for
    return r;
}

dongle_user &EngineFixture::add_dongle(const char *ip, int port, const char *call, dongle_kind kind) {
    peer_addr at;
    EXPECT_TRUE(peer_parse(ip, port, at)) << ip;
    auto rec = std::make_unique<dongle_user>();
    std::snprintf(rec->call, sizeof rec->call, "%s", call);
    rec->addr = at;
    dongle_refresh(*rec);
    rec->kind = kind;
    rec->mod = ' ';
    // Taken before the move; the record stays where it is on the heap, so ref holds until its map
    // entry is replaced or erased.
    dongle_user &ref = *rec;
    L().dongle_users[host_of(at)] = std::move(rec);
    return ref;
}

std::string EngineFixture::status_text() const { return read_file(cfg().STATUS_FILE); }

// With no announcement files in the test's directory, each one asked for ends in "Failed to open
// file", so n such lines mean n are through. Sorted, so the order in which modules play does not
// matter.
std::vector<std::string> EngineFixture::announced_files(int n) {
    EXPECT_TRUE(play_until([&] { return log.count("Failed to open file") >= n; })) << log.dump();
    std::vector<std::string> sent;
    for (const std::string &l : log.lines())
        if (l.rfind("sending File:", 0) == 0) sent.push_back(l);
    std::sort(sent.begin(), sent.end());
    return sent;
}

// Built in the log's own form, newline included, and sorted like announced_files(), so the two can
// be compared directly. a.text must already carry the padding the log shows.
std::vector<std::string> EngineFixture::announcement_lines(const std::vector<announcement> &played) const {
    std::vector<std::string> lines;
    for (const announcement &a : played)
        lines.push_back("sending File:[" + tmpdir + "/" + a.file + "], mod:[" + std::string(1, a.module) + "], RADIO_ID=[" +
                        a.text + "]\n");
    std::sort(lines.begin(), lines.end());
    return lines;
}

void EngineFixture::tick_on_fake_clock() {
    FakeClock::install(1000000);
    E().last_tick_ms = static_cast<int64_t>(FakeClock::now) * 1000;
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Waits for needle to appear, or with shown false to go, and returns the last text read even at
// the deadline, so the caller still has to check it. A missing file reads as empty and so counts
// as not showing it.
std::string file_showing(const std::string &path, const std::string &needle, bool shown, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::string s;
    do {
        s = read_file(path);
        if ((s.find(needle) != std::string::npos) == shown) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return s;
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// Entries of over replace a default or, when not listed, are added at the end. The value "-"
// leaves a key out: ADMIN set to "-" gives no ADMIN line, while an empty value still gives
// "ADMIN=".
std::string config_text(const std::map<std::string, std::string> &over, const std::string &dir, int xrf, int ref,
                        int rptr, int g2) {
    std::vector<std::pair<std::string, std::string>> kv = {
        {"OWNER", "TE1ST"},
        {"LOGIN_CALL", "TE1ST"},
        {"ADMIN", "TE1ST"},
        {"LINK_UNLINK_USER", "TE1ST"},
        {"ONLY_ADMIN_LOGIN", "N"},
        {"ONLY_LINK_UNLINK", "N"},
        {"RMT_XRF_PORT", std::to_string(xrf)},
        {"RMT_REF_PORT", std::to_string(ref)},
        {"MY_TALVEX_IP", "127.0.0.1"},
        {"MY_TALVEX_PORT", std::to_string(rptr)},
        {"TO_G2_EXTERNAL_IP", "127.0.0.1"},
        {"TO_G2_EXTERNAL_PORT", std::to_string(g2)},
        {"QSO_DETAILS", "N"},
        {"GWYS", dir + "/gwys.txt"},
        {"STATUS_FILE", dir + "/status.txt"},
        {"DELAY_BETWEEN", "20"},
        {"RPTR_ACK", "N"},
        {"ANNOUNCE", "N"},
        {"ANNOUNCE_DIR", dir},
        {"SHELL_BIN", "/bin/true"},
        {"DELAY_BEFORE", "1"},
        {"LINK_AT_STARTUP", ""},
        {"MAX_DONGLES", "5"},
        // Optional; a free port of its own so programs started side by side never share one.
        {"RMT_DCS_PORT", std::to_string(free_port())},
    };
    for (const auto &o : over) {
        bool listed = false;
        for (auto &p : kv) {
            if (p.first != o.first) continue;
            p.second = o.second;
            listed = true;
        }
        if (!listed) kv.emplace_back(o.first, o.second);
    }
    std::string s;
    for (const auto &p : kv)
        if (p.second != "-") s += p.first + "=" + p.second + "\n";
    return s;
}

std::string make_temp_dir(const char *prefix) {
    // mkdtemp overwrites the six X in place, so tmpl then holds the real name. On failure the
    // result is empty, which SetUp() checks for.
    std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
    return mkdtemp(&tmpl[0]) ? tmpl : std::string();
}

// In-process: no shell that a path with quotes or other special characters could confuse.
void remove_temp_dir(const std::string &dir) {
    if (dir.empty()) return;
    // The error_code form reports a file it cannot delete here instead of throwing, so the
    // clean-up does not fail a test.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

link_snapshot snapshot_links() {
    link_snapshot s;
    // Raw bytes of the three records, so comparing two snapshots shows a change in any field
    // without naming it.
    for (int i = 0; i < 3; ++i) std::memcpy(s.bytes[i], &L().modules[i].link, sizeof(link_record));
    return s;
}

bool operator==(const link_snapshot &a, const link_snapshot &b) { return std::memcmp(&a, &b, sizeof a) == 0; }
