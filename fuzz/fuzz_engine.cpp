// SPDX-License-Identifier: GPL-2.0-or-later
#include "fuzz_engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "core/config.h"
#include "core/net.h"
#include "core/peer.h"
#include "core/state.h"
#include "links/link_record.h"
#include "links/state.h"
#include "loop.h"
#include "talvex.h"

namespace {

// Senders of the datagrams: the two linked remotes, the two dongle users, the local
// gateway, a stranger, a DCS reflector (a stranger too unless fuzz_link_dcs linked it) and
// two ports of one IPv6 address, which reach the engine's IPv6 sockets: strangers, or one
// dongle user at two ports once a datagram has registered it.
const char *const SENDER_IPS[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6",
                                  "127.0.0.7", "127.0.0.8", "::1",       "::1"};
constexpr int SENDERS = sizeof SENDER_IPS / sizeof SENDER_IPS[0];
constexpr int GATEWAY_SENDER = 4;
constexpr int STRANGER = 5;
constexpr int DCS_SENDER = 6;
constexpr int FIRST_V6_SENDER = 7;
// The engine's sockets are bound to the wildcard, as with MY_TALVEX_IP=0.0.0.0 and
// MY_TALVEX_IP6=::; an IPv4 datagram is sent to one of these, as its record's sender byte
// says. The first is the address the kernel picks for the peers set up beforehand.
const char *const ENGINE_IPS[] = {"127.0.0.1", "127.0.0.9"};
constexpr int ENGINE_IP_COUNT = sizeof ENGINE_IPS / sizeof ENGINE_IPS[0];
// The senders set up as peers before any datagram (the links, the dongle users, the local
// gateway, the DCS reflector): they hear us from the first address whatever they dial.
constexpr bool SET_UP_BEFORE[SENDERS] = {true, true, true, true, true, false, true, false, false};

time_t g_now = 1000000;
time_t fake_wall() { return g_now; }
int64_t fake_ms() { return static_cast<int64_t>(g_now) * 1000; }

// A socket bound to ip:port; -1 when the port is taken there (or the machine has no such
// address). The linked remotes share the port of the engine's wildcard socket, as they
// would from hosts of their own.
int try_bound_udp(const char *ip, uint16_t port) {
    peer_addr at;
    if (!peer_parse(ip, port, at)) abort();
    const int fd = socket(at.family, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    socket_address a;
    const socklen_t len = peer_sockaddr(at, a);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, &a.sa, len) != 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    // Nobody reads the peers' sockets: what they receive is dropped, not queued for ever.
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    return fd;
}

int bound_udp(const char *ip) {
    const int fd = try_bound_udp(ip, 0);
    if (fd < 0) abort();
    return fd;
}

peer_addr peer_of(const char *ip, int port) {
    peer_addr p;
    if (!peer_parse(ip, port, p)) abort();
    return p;
}

// One of the engine's sockets, made as the engine makes them (it reports the address each
// datagram was sent to), on the wildcard of ip's family; -1 when the port is taken.
int engine_udp(const char *ip, uint16_t port) {
    bool bind_failed = false;
    const int fd = open_udp_socket(peer_of(ip, port), &bind_failed);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return fd;
}

int port_of(int fd) {
    socket_address a{};
    socklen_t l = sizeof a;
    getsockname(fd, &a.sa, &l);
    peer_addr p;
    return peer_from_sockaddr(&a.sa, l, p) ? p.port : 0;
}

struct Sockets {
    int xrf, ref, dcs, rptr;
    int xrf6 = -1, ref6 = -1, dcs6 = -1;  // on :: at the same ports; -1 without IPv6
    int senders[SENDERS];
    Sockets() {
        // The linked remotes send from the port they are linked at, as real ones do: the
        // engine's port numbers, on their own addresses.
        for (int tries = 0;; ++tries) {
            if (tries == 100) abort();
            xrf = engine_udp("0.0.0.0", 0);
            ref = engine_udp("0.0.0.0", 0);
            if (xrf < 0 || ref < 0) abort();
            senders[0] = try_bound_udp(SENDER_IPS[0], static_cast<uint16_t>(port_of(xrf)));
            senders[1] = try_bound_udp(SENDER_IPS[1], static_cast<uint16_t>(port_of(ref)));
            if (senders[0] >= 0 && senders[1] >= 0) break;
            for (int fd : {xrf, ref, senders[0], senders[1]})
                if (fd >= 0) close(fd);
        }
        dcs = engine_udp("0.0.0.0", 0);
        rptr = engine_udp("0.0.0.0", 0);
        if (dcs < 0 || rptr < 0) abort();
        for (int i = 2; i < FIRST_V6_SENDER; ++i) senders[i] = bound_udp(SENDER_IPS[i]);
        for (int i = FIRST_V6_SENDER; i < SENDERS; ++i) senders[i] = try_bound_udp(SENDER_IPS[i], 0);
        if (senders[FIRST_V6_SENDER] < 0) return;
        // A port taken over IPv6 leaves that socket out; what would reach it goes to another.
        xrf6 = engine_udp("::", static_cast<uint16_t>(port_of(xrf)));
        ref6 = engine_udp("::", static_cast<uint16_t>(port_of(ref)));
        dcs6 = engine_udp("::", static_cast<uint16_t>(port_of(dcs)));
    }
};

Sockets &sockets() {
    static Sockets s;
    return s;
}

std::string make_dir() {
    char tmpl[] = "/tmp/talvex_fuzz_XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    return tmpl;
}

void remove_dir() {
    const std::string &dir = fuzz_dir();
    // Only files we made ourselves live there.
    for (const char *f : {"/status.txt", "/status.txt.tmp", "/input"}) unlink((dir + f).c_str());
    rmdir(dir.c_str());
}

void put_link(int idx, const char *call, const char *ip, int port, char remote_module) {
    link_record &r = link_claim(idx, call, remote_module, listed_protocol(port), peer_of(ip, port), {});
    r.connected = 1;
}

// Reads what reached the senders: each hears us only from an address of ours it dialled
// (dialled[who][k]: ENGINE_IPS[k]; ::1 is the only one over IPv6), or, set up before, from
// the one the kernel picks; anything else aborts. dialled == nullptr only empties the
// sockets.
void check_heard(const Sockets &s, const bool (*dialled)[ENGINE_IP_COUNT]) {
    for (int who = 0; who < SENDERS; ++who) {
        for (;;) {
            unsigned char buf[2048];
            socket_address from;
            socklen_t fl = sizeof from;
            if (recvfrom(s.senders[who], buf, sizeof buf, MSG_DONTWAIT, &from.sa, &fl) < 0) break;
            peer_addr p;
            if (!dialled || !peer_from_sockaddr(&from.sa, fl, p)) continue;
            const std::string host = peer_host(p);
            bool ok = host == "::1" || (SET_UP_BEFORE[who] && host == ENGINE_IPS[0]);
            for (int k = 0; k < ENGINE_IP_COUNT; ++k) ok = ok || (dialled[who][k] && host == ENGINE_IPS[k]);
            if (!ok) {
                std::fprintf(stderr, "sender %d heard us from %s, an address it never dialled\n", who, host.c_str());
                abort();
            }
        }
    }
}

void put_dongle(const char *ip, int port, const char *call, dongle_kind kind) {
    auto rec = std::make_unique<dongle_user>();
    std::memcpy(rec->call, call, std::strlen(call));
    rec->addr = peer_of(ip, port);
    rec->countdown = LINK_COUNTDOWN;
    rec->kind = kind;
    rec->mod = ' ';
    L().dongle_users[host_of(rec->addr)] = std::move(rec);
}

}  // namespace

const std::string &fuzz_dir() {
    static const std::string dir = make_dir();
    static const bool cleanup = (std::atexit(remove_dir), true);
    (void)cleanup;
    return dir;
}

std::string fuzz_file(const char *name, const uint8_t *data, size_t size) {
    const std::string path = fuzz_dir() + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size) fwrite(data, 1, size, f);
    fclose(f);
    return path;
}

void fuzz_fresh_engine() {
    Sockets &s = sockets();
    engine_fresh();
    set_wall_clock(&fake_wall);
    set_clock_ms(&fake_ms);
    Engine &e = E();
    if (!compile_callsign_pattern()) abort();
    config c = config_defaults();
    std::memcpy(c.OWNER, "TE1ST   ", 9);
    std::memcpy(c.LOGIN_CALL, "TE1ST   ", 9);
    c.MY_TALVEX_IP = peer_of("0.0.0.0", 0);
    c.TO_G2_EXTERNAL_IP = peer_of("127.0.0.6", 0);
    if (s.xrf6 >= 0 || s.ref6 >= 0 || s.dcs6 >= 0) c.MY_TALVEX_IP6 = peer_of("::", 0);
    c.RMT_XRF_PORT = port_of(s.xrf);
    c.RMT_REF_PORT = port_of(s.ref);
    c.RMT_DCS_PORT = port_of(s.dcs);
    c.MY_TALVEX_PORT = port_of(s.rptr);
    c.TO_G2_EXTERNAL_PORT = port_of(s.senders[GATEWAY_SENDER]);
    // No threads, no site scripts, no administrator: only what a datagram does on the engine thread.
    c.ANNOUNCE = false;
    c.RPTR_ACK = false;
    c.QSO_DETAILS = true;
    c.MAX_DONGLES = 5;
    std::snprintf(c.STATUS_FILE, sizeof c.STATUS_FILE, "%s/status.txt", fuzz_dir().c_str());
    std::snprintf(c.GWYS, sizeof c.GWYS, "%s/no-gwys.txt", fuzz_dir().c_str());
    std::snprintf(c.ANNOUNCE_DIR, sizeof c.ANNOUNCE_DIR, "%s", fuzz_dir().c_str());
    std::snprintf(c.SHELL_BIN, sizeof c.SHELL_BIN, "%s/no-shell", fuzz_dir().c_str());
    c.LINK_AT_STARTUP = link_target{};
    config_use(c);
    e.local_gateway = peer_of("127.0.0.6", c.TO_G2_EXTERNAL_PORT);
    link_sock(link_proto::xrf, 0) = s.xrf;
    link_sock(link_proto::ref, 0) = s.ref;
    link_sock(link_proto::dcs, 0) = s.dcs;
    e.rptr_sock = s.rptr;
    link_sock(link_proto::xrf, 1) = s.xrf6;
    link_sock(link_proto::ref, 1) = s.ref6;
    link_sock(link_proto::dcs, 1) = s.dcs6;

    e.gwy_list["XRF123  "] = gateway_at("127.0.0.2", c.RMT_XRF_PORT);
    e.gwy_list["REF001  "] = gateway_at("127.0.0.3", c.RMT_REF_PORT);
    e.gwy_list["XRF456  "] = gateway_at("127.0.0.7", c.RMT_XRF_PORT);
    e.gwy_list["REF002  "] = gateway_at("127.0.0.7", c.RMT_REF_PORT);
    put_link(0, "XRF123  ", "127.0.0.2", c.RMT_XRF_PORT, 'C');
    put_link(1, "REF001  ", "127.0.0.3", c.RMT_REF_PORT, 'A');
    put_dongle("127.0.0.4", port_of(s.senders[2]), "AB1CD", dongle_kind::xrf);
    put_dongle("127.0.0.5", port_of(s.senders[3]), "KB2XYZ", dongle_kind::ref);
    e.last_tick_ms = fake_ms();
}

void fuzz_link_dcs() {
    Sockets &s = sockets();
    Engine &e = E();
    e.gwy_list["DCS001  "] = gateway_at("127.0.0.8", cfg().RMT_DCS_PORT);
    // The reflector answers from its own port; the record is DCS whatever that port is.
    link_record &r = link_claim(2, "DCS001  ", 'C', link_proto::dcs,
                                peer_of("127.0.0.8", port_of(s.senders[DCS_SENDER])), {});
    r.connected = 1;
}

void fuzz_replay(target_socket to, const uint8_t *data, size_t size) {
    Sockets &s = sockets();
    const int fd4 = to == target_socket::xrf   ? s.xrf
                    : to == target_socket::ref ? s.ref
                    : to == target_socket::dcs ? s.dcs
                                               : s.rptr;
    const int fd6 = to == target_socket::xrf   ? s.xrf6
                    : to == target_socket::ref ? s.ref6
                    : to == target_socket::dcs ? s.dcs6
                                               : -1;
    socket_address dst4[ENGINE_IP_COUNT], dst6;
    socklen_t dst4_len = 0;
    for (int k = 0; k < ENGINE_IP_COUNT; ++k) dst4_len = peer_sockaddr(peer_of(ENGINE_IPS[k], port_of(fd4)), dst4[k]);
    const socklen_t dst6_len = peer_sockaddr(peer_of("::1", port_of(fd4)), dst6);
    // What an input before this one left the senders is not this input's.
    check_heard(s, nullptr);
    bool dialled[SENDERS][ENGINE_IP_COUNT] = {};
    size_t i = 0;
    while (i < size) {
        const uint8_t op = data[i++];
        if (op >= 0xF0) {
            g_now += (op & 0x0F) + 1;
            E().last_tick_ms = fake_ms();
            tick();
            timers_run();
            reports_flush(true);
            continue;
        }
        if (i >= size) break;
        size_t len = data[i++];
        // 255 announces a longer datagram: two more length bytes, low byte first.
        if (len == 255 && i + 2 <= size) {
            len = data[i] | static_cast<size_t>(data[i + 1]) << 8;
            i += 2;
        }
        if (len > size - i) len = size - i;
        int who = op % SENDERS;
        const int dial = (op / SENDERS) % ENGINE_IP_COUNT;  // IPv4: which address of ours
        const bool v6 = who >= FIRST_V6_SENDER && fd6 >= 0;
        // No IPv6 socket to reach: the stranger sends it instead.
        if (who >= FIRST_V6_SENDER && !v6) who = STRANGER;
        const int fd = v6 ? fd6 : fd4;
        if (v6) {
            sendto(s.senders[who], data + i, len, 0, &dst6.sa, dst6_len);
        } else {
            sendto(s.senders[who], data + i, len, 0, &dst4[dial].sa, dst4_len);
            dialled[who][dial] = true;
        }
        i += len;
        serve_socket(fd);
        timers_run();
        reports_flush(false);
        // Whatever the handler left unread would be served by the next pass: serve it now.
        char scratch[2048];
        while (recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) >= 0) {
        }
        check_heard(s, dialled);
    }
    check_heard(s, dialled);
    fuzz_check_status_file();
}

void fuzz_check_status_file() {
    std::ifstream in(fuzz_dir() + "/status.txt");
    std::string line;
    while (std::getline(in, line)) {
        int commas = 0;
        for (char c : line) commas += c == ',';
        if (commas != 5) {
            std::fprintf(stderr, "status file line with %d commas: [%s]\n", commas, line.c_str());
            abort();
        }
    }
}
