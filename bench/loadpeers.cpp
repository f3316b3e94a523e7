// SPDX-License-Identifier: GPL-2.0-or-later
#include "loadpeers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/frames.h"

namespace loadpeers {

namespace {

// One lock for the lat_ of every Swarm. The receiver gathers values in a vector of its own and
// takes the lock at most once per epoll round.
std::mutex lat_mutex;

constexpr int DCS_CONNECT = 519;
constexpr int DCS_KEEPALIVE = 17;

sockaddr_in address(const std::string &ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

bool can_bind(const std::string &ip, int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in a = address(ip, port);
    const bool ok = bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A non-blocking UDP socket bound to ip:port with room for a burst of fan-out.
int bound_socket(const std::string &ip, int port, sockaddr_in &out) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int on = 1;
    // The kernel stamps each datagram on arrival, so latency leaves out the time it waits in the
    // socket for receive_loop. The stamps are on the realtime clock, which is why send_voice uses
    // now_realtime_ns.
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    const int buf = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    out = address(ip, port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&out), sizeof out) != 0) {
        close(fd);
        return -1;
    }
    // Users bind port 0; this replaces it with the port the kernel picked, which
    // forwarder_destinations passes on.
    socklen_t l = sizeof out;
    getsockname(fd, reinterpret_cast<sockaddr *>(&out), &l);
    return fd;
}

// Fills exactly 8 bytes with no terminator: up to 7 characters of the call, blanks, then the
// module. "XRF001" with 'A' becomes "XRF001 A".
void put_padded(char *field, const std::string &call, char module) {
    std::memset(field, ' ', 8);
    std::memcpy(field, call.data(), std::min<size_t>(call.size(), 7));
    field[7] = module;
}

// The DSTR fields after the fixed bytes sit two bytes after their DSVT places.
static_assert(DSTR_STREAM_KIND == DSVT_STREAM_KIND + 2 && DSTR_STREAMID == DSVT_STREAMID + 2 &&
                  DSTR_SEQ == DSVT_SEQ + 2 && DSTR_UR == DSVT_UR + 2 && DSTR_MY == DSVT_MY + 2 &&
                  DSTR_SFX == DSVT_SFX + 2,
              "DSTR fields are DSVT's two bytes on");

// The start of a stream frame: DSTR as the local gateway sends it, or DSVT; returns where
// its DSVT-style fields begin.
unsigned char *frame_start(unsigned char *f, bool dstr, bool header, const unsigned char id[2], unsigned char seq) {
    // Returning f + 2 for DSTR lets callers use DSVT offsets for both forms. Only the fixed bytes,
    // id and sequence are set, so callers pass a zeroed buffer and fill in the rest.
    unsigned char *d = f;
    if (dstr) {
        std::memcpy(f, "DSTR", 4);
        f[DSTR_FIXED] = 0x73;
        f[DSTR_FIXED + 1] = 0x12;
        f[DSTR_TYPE] = header ? 0x13 : 0x30;
        d = f + 2;
    } else {
        std::memcpy(f, "DSVT", 4);
        f[DSVT_FRAME_TYPE] = header ? FRAME_TYPE_HEADER : FRAME_TYPE_VOICE;
    }
    d[DSVT_STREAM_KIND] = STREAM_KIND_VOICE;
    std::memcpy(d + DSVT_STREAMID, id, 2);
    d[DSVT_SEQ] = seq;
    return d;
}

void send_raw(int fd, const void *b, size_t n, const sockaddr_in &to) {
    sendto(fd, b, n, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

// Where the 12 bytes of voice and slow data sit in a received stream frame, or -1.
int payload_offset(const unsigned char *b, ssize_t n, bool &header) {
    // A header gives offset 0 with the flag set, so callers must look at header before reading a
    // payload. Lengths have to match exactly; a known tag with another length gives -1.
    header = false;
    if (n >= 4 && std::memcmp(b, "DSVT", 4) == 0) {
        if (n == DSVT_HEADER_LEN) header = true;
        return n == DSVT_VOICE_LEN ? DSVT_VOICE : (header ? 0 : -1);
    }
    if (n >= 4 && std::memcmp(b, "DSTR", 4) == 0) {
        if (n == DSTR_HEADER_LEN) header = true;
        return n == DSTR_VOICE_LEN ? DSTR_VOICE : (header ? 0 : -1);
    }
    if (n == DCS_FRAME_LEN && std::memcmp(b, "0001", 4) == 0) return DCS_VOICE;
    if (n >= 6 && std::memcmp(b + REF_DSVT, "DSVT", 4) == 0) {
        if (n == REF_HEADER_LEN) header = true;
        // A stream's last frame reaches REF peers in the 32-byte end form.
        return n == REF_VOICE_LEN || n == REF_VOICE_LONG_LEN ? REF_DSVT + DSVT_VOICE : (header ? 0 : -1);
    }
    return -1;
}

}  // namespace

// Each reflector has its own loopback address, so all of them can bind the same port number.
std::string reflector_ip(int i) { return "127.0.0." + std::to_string(2 + i); }
std::string user_ip(int i, bool ref) { return (ref ? "127.0.2." : "127.0.1.") + std::to_string(1 + i); }
std::string reflector_call(int i, bool dcs) {
    char b[16];
    // Index 0 gives XRF001 or DCS001; the modulo keeps the number at three digits, so the call is
    // 6 characters long.
    std::snprintf(b, sizeof b, "%s%03d", dcs ? "DCS" : "XRF", (1 + i) % 1000);
    return b;
}
std::string user_call(int i) {
    // Calls the program's callsign pattern accepts: K1 and two letters.
    std::string c = "K1";
    // Index 27 gives K1BB. There are 26 * 26 = 676 different calls, and index 676 is K1AA again.
    // Padding to 8 matters because the senders copy 8 bytes without looking at the length.
    c += static_cast<char>('A' + (i / 26) % 26);
    c += static_cast<char>('A' + i % 26);
    c.resize(8, ' ');
    return c;
}

// Tries ports 21000 to 50999 from a start that depends on the process id, so parallel runs tend to
// begin apart: id 1234 gives 34 * 100, hence 24400. The counter is static, so the next call moves
// on to new ports though none is held open. The port must be free on the engine, gateway and three
// reflector addresses, since both ends of a link use one number. Returns 0 if nothing fits.
int free_port() {
    static int next = static_cast<int>(getpid() % 300) * 100;
    for (int tries = 0; tries < 30000; ++tries) {
        const int p = 21000 + (next++ % 30000);
        bool ok = can_bind(ENGINE_IP, p) && can_bind(GATEWAY_IP, p);
        for (int i = 0; ok && i < 3; ++i) ok = can_bind(reflector_ip(i), p);
        if (ok) return p;
    }
    return 0;
}

// Binding port 0 makes the kernel choose. The socket is closed before the return, so the caller
// should take the port soon; 0 means failure.
int free_tcp_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

std::string site_config(const Site &s) {
    std::ostringstream c;
    c << "OWNER=" << OWNER << "\nLOGIN_CALL=" << OWNER << "\nADMIN=" << OWNER
      << "\nONLY_ADMIN_LOGIN=N\nONLY_LINK_UNLINK=N\nLINK_UNLINK_USER=" << OWNER << "\nRMT_XRF_PORT=" << s.xrf_port
      << "\nRMT_REF_PORT=" << s.ref_port << "\nMY_TALVEX_IP=" << ENGINE_IP << "\nMY_TALVEX_PORT=" << s.my_port
      << "\nTO_G2_EXTERNAL_IP=" << GATEWAY_IP << "\nTO_G2_EXTERNAL_PORT=" << s.gw_port
      << "\nQSO_DETAILS=N\nGWYS=" << s.dir << "/gwys.txt\nSTATUS_FILE=" << s.dir
      << "/talvex.status\nRPTR_ACK=N\nANNOUNCE=N\nANNOUNCE_DIR=" << s.dir << "\nSHELL_BIN=/bin/false"
      << "\nDELAY_BETWEEN=20\nDELAY_BEFORE=1\nLINK_AT_STARTUP=\nMAX_DONGLES=" << s.max_users
      << "\nRMT_DCS_PORT=" << s.dcs_port << "\n";
    if (s.mqtt_port) c << "MQTT_HOST=127.0.0.1\nMQTT_PORT=" << s.mqtt_port << "\n";
    // DCS links are only made from the site: the reflectors are its modules' homes.
    for (int i = 0; s.dcs_homes && i < s.reflectors && i < 3; ++i)
        c << "HOME_" << static_cast<char>('A' + i) << "=" << reflector_call(i, true) << static_cast<char>('A' + i) << "\n";
    return c.str();
}

// s.dir is set as soon as the directory exists, so after a later failure the caller can still pass
// s to remove_site.
bool write_site(Site &s, int max_users, int reflectors) {
    char tmpl[] = "/tmp/talvex-load-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    s.dir = tmpl;
    s.max_users = max_users < 1 ? 1 : max_users;
    s.reflectors = reflectors;
    s.xrf_port = free_port();
    s.ref_port = free_port();
    s.my_port = free_port();
    s.gw_port = free_port();
    s.dcs_port = free_port();
    if (!s.xrf_port || !s.ref_port || !s.my_port || !s.gw_port || !s.dcs_port) return false;
    std::ofstream cfg(s.dir + "/talvex.cfg");
    cfg << site_config(s);
    std::ofstream gw(s.dir + "/gwys.txt");
    for (int i = 0; i < reflectors; ++i)
        gw << reflector_call(i, s.dcs) << " " << reflector_ip(i) << " " << (s.dcs ? s.dcs_port : s.xrf_port) << "\n";
    return cfg.good() && gw.good();
}

void remove_site(const Site &s) {
    // With an empty dir the names below would point into the root directory. Only the listed files
    // are deleted, and rmdir then fails if something else is left, so unknown files survive.
    if (s.dir.empty()) return;
    for (const char *f : {"/talvex.cfg", "/gwys.txt", "/talvex.status", "/talvex.log", "/talvex.status.tmp"})
        unlink((s.dir + f).c_str());
    rmdir(s.dir.c_str());
}

// The pointers in args refer to the strings in argv, which stay alive up to the execv call. The
// first entry has to be a path, as execv does not search PATH.
pid_t spawn(const std::vector<std::string> &argv, const std::string &out_path) {
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    // Taken by the parent, or with -1 after a failed fork. A failed exec shows up only later, as
    // exit status 127.
    if (pid != 0) return pid;
    const int out = open(out_path.empty() ? "/dev/null" : out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
    }
    execv(args[0], args.data());
    // _exit skips the parent's exit handlers and buffered output, of which the child holds a copy.
    _exit(127);
}

// Returns the raw wait status for the caller to decode, or -1 if the process had to be killed. It
// polls every 10 ms up to timeout_ms, and a killed child is waited for too, so it leaves no
// zombie.
int stop(pid_t pid, int timeout_ms) {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    int status = 0;
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

bool running(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
}

std::string beside_this_program(const std::string &rel) {
    char buf[4096];
    // readlink writes no terminator, so one byte is kept back for it. The directory part keeps its
    // slash, and if the link cannot be read the relative path is used as it is.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return rel;
    buf[n] = 0;
    std::string dir(buf);
    return dir.substr(0, dir.rfind('/') + 1) + rel;
}

// Adds up the first two schedstat fields, run time and run-queue wait in nanoseconds, over the
// threads alive right now. The run function in fanout.cpp subtracts two such samples.
ProcSample sample_proc(pid_t pid) {
    ProcSample s;
    const std::string base = "/proc/" + std::to_string(pid);
    DIR *d = opendir((base + "/task").c_str());
    if (!d) return s;
    while (dirent *t = readdir(d)) {
        if (t->d_name[0] == '.') continue;
        std::ifstream f(base + "/task/" + t->d_name + "/schedstat");
        unsigned long long run = 0, wait = 0;
        if (f >> run >> wait) {
            s.cpu_ns += run;
            s.wait_ns += wait;
        }
    }
    closedir(d);
    std::ifstream st(base + "/status");
    std::string line;
    while (std::getline(st, line)) {
        if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::atol(line.c_str() + 6);
        if (line.rfind("VmHWM:", 0) == 0) s.hwm_kib = std::atol(line.c_str() + 6);
    }
    // An ended process that has not been reaped has no VmRSS line, so ok stays false for it.
    s.ok = s.rss_kib > 0;
    return s;
}

uint64_t now_realtime_ns() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

uint64_t now_mono_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

// ---- Streams ----

void Stream::send_header() {
    if (dcs) return;  // every DCS frame carries the header
    unsigned char h[DSTR_HEADER_LEN]{};
    const bool dstr = from->kind == Kind::gateway;
    unsigned char *d = frame_start(h, dstr, true, id, 0x80);
    const int len = dstr ? DSTR_HEADER_LEN : DSVT_HEADER_LEN;
    // The two forms name the module in opposite fields: DSTR puts it in RPT1 and 'G' in RPT2, DSVT
    // the reverse. The DSTR module comes from rpt2[7], where put_padded left it.
    if (dstr) {
        put_padded(reinterpret_cast<char *>(h + DSTR_RPT1), OWNER, rpt2[7]);
        put_padded(reinterpret_cast<char *>(h + DSTR_RPT2), OWNER, 'G');
    } else {
        std::memcpy(h + DSVT_RPT2, rpt2, 8);
        put_padded(reinterpret_cast<char *>(h + DSVT_RPT1), OWNER, 'G');
    }
    std::memcpy(d + DSVT_UR, "CQCQCQ  ", 8);
    const std::string my = from->kind == Kind::user_xrf ? from->call : "K2LOAD  ";
    std::memcpy(d + DSVT_MY, my.data(), 8);
    std::memcpy(d + DSVT_SFX, "BNCH", 4);
    if (!dstr) header_crc(h);
    send_raw(from->fd, h, len, to);
}

bool Stream::send_voice(bool last) {
    unsigned char v[DCS_FRAME_LEN]{};
    int len, off;
    // The sequence runs from 0 to 20 and starts over: seq 45 gives 45 % 21 = 3. The last frame
    // carries SEQ_END on top of its number.
    const unsigned char s = static_cast<unsigned char>((seq % 21) | (last ? SEQ_END : 0));
    if (dcs) {
        std::memcpy(v, "0001", 4);
        std::memcpy(v + DCS_RPT2, rpt2, 8);
        put_padded(reinterpret_cast<char *>(v + DCS_RPT1), "K2LOAD", 'A');
        std::memcpy(v + DCS_UR, "CQCQCQ  ", 8);
        std::memcpy(v + DCS_MY, "K2LOAD  ", 8);
        std::memcpy(v + DCS_SFX, "BNCH", 4);
        std::memcpy(v + DCS_STREAMID, id, 2);
        v[DCS_SEQ] = s;
        // The frame count in three bytes, lowest first: 300 goes out as 0x2C, 0x01, 0x00.
        v[DCS_COUNTER] = static_cast<unsigned char>(seq & 0xFF);
        v[DCS_COUNTER + 1] = static_cast<unsigned char>((seq >> 8) & 0xFF);
        v[DCS_COUNTER + 2] = static_cast<unsigned char>((seq >> 16) & 0xFF);
        v[DCS_ONE] = 0x01;
        len = DCS_FRAME_LEN;
        off = DCS_VOICE;
    } else {
        const bool dstr = from->kind == Kind::gateway;
        frame_start(v, dstr, false, id, s);
        len = dstr ? DSTR_VOICE_LEN : DSVT_VOICE_LEN;
        off = dstr ? DSTR_VOICE : DSVT_VOICE;
    }
    ++seq;
    // The voice and slow-data bytes carry the send time and a counter through the relay.
    const uint64_t t = now_realtime_ns();
    // Host byte order is enough here because receive_loop reads the time back in the same process.
    std::memcpy(v + off, &t, 8);
    std::memcpy(v + off + 8, &sent, 4);
    ++sent;
    // Raised before the send, so the receiver cannot count an arrival that is not yet expected. A
    // failed send still counts as expected and shows up as a loss.
    for (Peer *p : dests) p->expected.fetch_add(1, std::memory_order_relaxed);
    return sendto(from->fd, v, len, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) == len;
}

// ---- Swarm ----

Swarm::Swarm(const Site &site, int users, bool talvex_target, int forwarder_port, Kind user_kind)
    : site_(site), users_(users), talvex_(talvex_target), forwarder_port_(forwarder_port) {
    // A peer whose bind fails is still stored, with a negative fd, so positions in peers_ stay
    // right. Only the first error is kept, and it makes ok_ false at the end.
    auto add = [&](Kind k, int index, const std::string &ip, int port, const std::string &call) {
        auto p = std::make_unique<Peer>();
        p->kind = k;
        p->index = index;
        p->call = call;
        p->fd = bound_socket(ip, port, p->addr);
        if (p->fd < 0 && error_.empty()) error_ = "cannot bind " + ip + ":" + std::to_string(port);
        peers_.push_back(std::move(p));
    };
    // The order gateway, reflectors, users is relied on by forwarder_dests, which picks entries by
    // index.
    add(Kind::gateway, 0, GATEWAY_IP, site.gw_port, "");
    for (int i = 0; i < site.reflectors; ++i) {
        // A reflector listens on its own address at the same port number the program uses for that
        // protocol. The two spaces bring the call to 8 characters.
        add(Kind::reflector, i, reflector_ip(i), site.dcs ? site.dcs_port : site.xrf_port,
            reflector_call(i, site.dcs) + "  ");
        peers_.back()->module = static_cast<char>('A' + i % 3);
    }
    const bool ref = user_kind == Kind::user_ref;
    for (int i = 0; i < users; ++i) add(ref ? Kind::user_ref : Kind::user_xrf, i, user_ip(i, ref), 0, user_call(i));

    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    stopfd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The null pointer marks the stop event; receive_loop tells it from a Peer by that.
    ev.data.ptr = nullptr;
    epoll_ctl(epfd_, EPOLL_CTL_ADD, stopfd_, &ev);
    for (auto &p : peers_) {
        if (p->fd < 0) continue;
        ev.data.ptr = p.get();
        epoll_ctl(epfd_, EPOLL_CTL_ADD, p->fd, &ev);
    }
    ok_ = error_.empty() && epfd_ >= 0 && stopfd_ >= 0;
}

Swarm::~Swarm() {
    // The thread has to be joined before its sockets are closed, or it could read from a closed or
    // reused descriptor.
    stop_receiver();
    for (auto &p : peers_)
        if (p->fd >= 0) close(p->fd);
    if (epfd_ >= 0) close(epfd_);
    if (stopfd_ >= 0) close(stopfd_);
}

std::vector<Peer *> Swarm::all_users() {
    std::vector<Peer *> v;
    for (int i = 0; i < users_; ++i) v.push_back(&user(i));
    return v;
}

void Swarm::start_receiver() {
    // exchange makes a second start do nothing; stop_receiver uses the same flag so that join runs
    // once per start.
    if (rx_run_.exchange(true)) return;
    rx_ = std::thread([this] { receive_loop(); });
}

void Swarm::stop_receiver() {
    if (!rx_run_.exchange(false)) return;
    // An eventfd takes an 8-byte value. The write wakes epoll_wait at once instead of after its
    // 200 ms timeout.
    const uint64_t one = 1;
    if (write(stopfd_, &one, sizeof one) < 0) {
    }
    rx_.join();
}

void Swarm::receive_loop() {
    constexpr int BATCH = 32;
    // One byte more than a DCS connect: a longer datagram is cut to 520 bytes and so cannot pass
    // for a 519-byte connect.
    unsigned char bufs[BATCH][DCS_CONNECT + 1];
    char ctrl[BATCH][CMSG_SPACE(sizeof(timespec))];
    iovec iov[BATCH];
    mmsghdr msgs[BATCH];
    std::vector<uint32_t> local;
    local.reserve(4096);
    epoll_event evs[64];
    while (rx_run_.load(std::memory_order_relaxed)) {
        const int n = epoll_wait(epfd_, evs, 64, 200);
        for (int k = 0; k < n; ++k) {
            Peer *p = static_cast<Peer *>(evs[k].data.ptr);
            if (!p) continue;
            for (;;) {
                // Rebuilt before every call, since recvmmsg overwrites the lengths, including
                // msg_controllen.
                for (int i = 0; i < BATCH; ++i) {
                    iov[i] = {bufs[i], sizeof bufs[i]};
                    std::memset(&msgs[i], 0, sizeof msgs[i]);
                    msgs[i].msg_hdr.msg_iov = &iov[i];
                    msgs[i].msg_hdr.msg_iovlen = 1;
                    msgs[i].msg_hdr.msg_control = ctrl[i];
                    msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i];
                }
                const int got = recvmmsg(p->fd, msgs, BATCH, MSG_DONTWAIT, nullptr);
                if (got <= 0) break;
                for (int i = 0; i < got; ++i) {
                    const ssize_t len = msgs[i].msg_len;
                    const unsigned char *b = bufs[i];
                    // A DCS reflector acknowledges the program's connect.
                    if (len == DCS_CONNECT && p->kind == Kind::reflector) {
                        unsigned char ack[14];
                        std::memcpy(ack, b, 7);
                        ack[7] = ' ';
                        ack[8] = b[8];
                        ack[9] = b[9];
                        std::memcpy(ack + 10, "ACK", 4);
                        send_raw(p->fd, ack, sizeof ack, target(site_.dcs_port));
                        p->acked.store(true);
                        continue;
                    }
                    // XRF, REF and DCS keepalives from the program.
                    if (len == 9 || len == 3 || len == DCS_KEEPALIVE) {
                        // connect waits for this count to learn that a DONGLE-x user was accepted.
                        p->keepalives.fetch_add(1, std::memory_order_relaxed);
                        continue;
                    }
                    // XRF link reply, REF login reply.
                    if ((len == 14 && std::memcmp(b + 10, "ACK", 3) == 0) ||
                        (len == 8 && std::memcmp(b, "\x08\xC0\x04\x00OKRW", 8) == 0)) {
                        p->acked.store(true);
                        continue;
                    }
                    bool header = false;
                    const int off = payload_offset(b, len, header);
                    if (off < 0) continue;
                    if (header) {
                        p->headers.fetch_add(1, std::memory_order_relaxed);
                        continue;
                    }
                    p->voice.fetch_add(1, std::memory_order_relaxed);
                    uint64_t sent_ns;
                    std::memcpy(&sent_ns, b + off, 8);
                    for (cmsghdr *c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
                        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_TIMESTAMPNS) continue;
                        timespec ts;
                        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                        const uint64_t rx = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + ts.tv_nsec;
                        // A send time later than the arrival, as after a clock step, is dropped.
                        // The 4 s limit keeps the value inside uint32_t, which holds about 4.29 s
                        // in nanoseconds.
                        if (rx >= sent_ns && rx - sent_ns < 4000000000ull)
                            local.push_back(static_cast<uint32_t>(rx - sent_ns));
                    }
                }
                if (got < BATCH) break;
            }
        }
        // A batch that would take lat_ past 8388608 entries is dropped whole.
        if (!local.empty()) {
            std::lock_guard<std::mutex> g(lat_mutex);
            // Bounded: a long run keeps a sample of at most 8 million latencies.
            if (lat_.size() + local.size() <= (8u << 20)) lat_.insert(lat_.end(), local.begin(), local.end());
            local.clear();
        }
    }
}

std::vector<uint32_t> Swarm::take_latencies() {
    std::lock_guard<std::mutex> g(lat_mutex);
    std::vector<uint32_t> v;
    v.swap(lat_);
    return v;
}

// The forwarder has a single listening port, so against it the protocol's port is ignored.
sockaddr_in Swarm::target(int port) const { return address(ENGINE_IP, talvex_ ? port : forwarder_port_); }

// Repeats the requests of peers not yet confirmed every 300 ms, so a lost datagram costs one
// round; 15000 ms allows about 50 rounds. The replies are noted by receive_loop, so the receiver
// must be running.
bool Swarm::connect(bool link, int timeout_ms) {
    const uint64_t deadline = now_mono_ns() + static_cast<uint64_t>(timeout_ms) * 1000000ull;
    while (now_mono_ns() < deadline) {
        bool done = true;
        for (int i = 0; i < users_; ++i) {
            Peer &u = user(i);
            if (u.kind == Kind::user_ref) {
                if (u.acked.load()) continue;
                done = false;
                // A DONGLE-p user connects, then logs in; the login reply "OKRW" admits it.
                const unsigned char connect_req[5] = {0x05, 0x00, 0x18, 0x00, 0x01};
                // The first byte is the length, 0x1C = 28. The call goes to bytes 4 to 11 and the
                // fixed text to 20 to 27, with zeros between.
                unsigned char login[28] = {0x1C, 0xC0, 0x04, 0x00};
                std::memcpy(login + 4, u.call.data(), 8);
                std::memcpy(login + 20, "DV019999", 8);
                send_raw(u.fd, connect_req, sizeof connect_req, target(site_.ref_port));
                send_raw(u.fd, login, sizeof login, target(site_.ref_port));
                continue;
            }
            if (u.keepalives.load() > 0) continue;
            done = false;
            // A keepalive from a stranger registers a DONGLE-x user; the program's own
            // once-a-second keepalive tells us it took it.
            unsigned char ka[9];
            std::memcpy(ka, u.call.data(), 8);
            ka[8] = 0;
            send_raw(u.fd, ka, sizeof ka, target(site_.xrf_port));
        }
        for (int i = 0; link && i < site_.reflectors; ++i) {
            Peer &r = reflector(i);
            if (r.acked.load()) continue;
            done = false;
            if (site_.dcs) continue;  // the program connects to a DCS reflector
            unsigned char req[11];
            // Bytes 8 and 9 both hold r.module, so each reflector links to its own letter;
            // reflector_stream relies on this when it compares modules.
            std::memcpy(req, r.call.data(), 8);
            req[8] = static_cast<unsigned char>(r.module);
            req[9] = static_cast<unsigned char>(r.module);
            req[10] = 0;
            send_raw(r.fd, req, sizeof req, target(site_.xrf_port));
        }
        if (done) return true;
        usleep(300000);
    }
    error_ = "the program did not register every user and link in time";
    return false;
}

void Swarm::keepalives(bool links) {
    unsigned char ka[9];
    ka[8] = 0;
    const unsigned char ref_keepalive[3] = {0x03, 0x60, 0x00};
    for (int i = 0; i < users_; ++i) {
        if (user(i).kind == Kind::user_ref) {
            send_raw(user(i).fd, ref_keepalive, sizeof ref_keepalive, target(site_.ref_port));
            continue;
        }
        std::memcpy(ka, user(i).call.data(), 8);
        send_raw(user(i).fd, ka, sizeof ka, target(site_.xrf_port));
    }
    // A DCS reflector's name keepalive has the same bytes as an XRF keepalive.
    for (int i = 0; links && i < site_.reflectors; ++i) {
        std::memcpy(ka, reflector(i).call.data(), 8);
        send_raw(reflector(i).fd, ka, sizeof ka, target(site_.dcs ? site_.dcs_port : site_.xrf_port));
    }
}

void Swarm::new_id(unsigned char out[2]) {
    // Never 0,0: that means "no stream" to the program.
    if (++next_id_[1] == 0) next_id_[0] = static_cast<unsigned char>(next_id_[0] % 255 + 1);
    // After 1,255 the second byte wraps to 0, the first becomes 2 and the second is set to 1. So
    // the second byte of an id is never 0, and after 255,255 comes 1,1.
    if (next_id_[1] == 0) next_id_[1] = 1;
    out[0] = next_id_[0];
    out[1] = next_id_[1];
}

Stream Swarm::gateway_stream(char module, const std::vector<Peer *> &dests) {
    Stream s;
    s.from = &gateway();
    s.to = target(site_.my_port);
    s.dests = dests;
    new_id(s.id);
    put_padded(s.rpt2, OWNER, module);
    return s;
}

Stream Swarm::reflector_stream(int i, char via_module, const std::vector<Peer *> &dests) {
    Stream s;
    Peer &r = reflector(i);
    s.from = &r;
    s.to = target(site_.dcs ? site_.dcs_port : site_.xrf_port);
    s.dcs = site_.dcs;
    s.dests = dests;
    new_id(s.id);
    // Naming its own call and module makes it a stream for the module it is linked to;
    // naming this site and another module sends it across to that module's link.
    if (via_module == r.module)
        put_padded(s.rpt2, r.call.substr(0, 7), r.module);
    else
        put_padded(s.rpt2, OWNER, via_module);
    return s;
}

Stream Swarm::user_stream(int i, char module, const std::vector<Peer *> &dests) {
    Stream s;
    s.from = &user(i);
    // Addressed to the XRF port, so the user has to be of kind user_xrf; send_header then uses its
    // own call.
    s.to = target(site_.xrf_port);
    s.dests = dests;
    new_id(s.id);
    put_padded(s.rpt2, OWNER, module);
    return s;
}

uint64_t Swarm::received_stream_frames() const {
    uint64_t n = 0;
    for (const auto &p : peers_) n += p->voice.load() + p->headers.load();
    return n;
}

uint64_t Swarm::received_voice() const {
    uint64_t n = 0;
    for (const auto &p : peers_) n += p->voice.load();
    return n;
}

uint64_t Swarm::expected_voice() const {
    uint64_t n = 0;
    for (const auto &p : peers_) n += p->expected.load();
    return n;
}

// Belongs after a drain: a frame still in flight would be counted in the next part. acked and
// keepalives are left alone, as they record registration and not traffic.
void Swarm::reset_counts() {
    for (auto &p : peers_) {
        p->voice = 0;
        p->headers = 0;
        p->expected = 0;
    }
    take_latencies();
}

std::vector<std::string> Swarm::forwarder_destinations() {
    std::vector<std::string> v;
    for (auto &p : peers_) {
        char ip[16];
        inet_ntop(AF_INET, &p->addr.sin_addr, ip, sizeof ip);
        v.push_back(std::string(ip) + ":" + std::to_string(ntohs(p->addr.sin_port)));
    }
    return v;
}

double percentile_us(std::vector<uint32_t> &v, double p) {
    if (v.empty()) return 0;
    // Rounds down to an existing rank: 1000 values and p = 99 give 989.01, so index 989.
    // nth_element reorders v without losing values, so more percentiles can be taken from the same
    // vector.
    size_t k = static_cast<size_t>(p / 100.0 * (v.size() - 1));
    std::nth_element(v.begin(), v.begin() + k, v.end());
    return v[k] / 1000.0;
}

}  // namespace loadpeers
