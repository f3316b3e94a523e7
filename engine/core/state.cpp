#include "core/state.h"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wx/regex.h>
#include <wx/string.h>

#include <cstring>

#include "links/peer_send.h"

namespace {
std::shared_ptr<Engine> g_engine = std::make_shared<Engine>();
std::atomic<clock_fn> g_clock{nullptr};
}  // namespace

Engine::Engine() : batch(std::make_unique<send_batch>()) {
    for (auto &r : to_remote_g2) {
        std::memset(&r, 0, sizeof r);
        clear_link(r);
    }
    wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Engine::~Engine() {
    resolver.reset();
    if (wake_fd >= 0) close(wake_fd);
}

Engine &E() { return *g_engine; }
std::shared_ptr<Engine> engine_ptr() { return g_engine; }
void engine_fresh() { g_engine = std::make_shared<Engine>(); }

void engine_wake() {
    Engine &e = E();
    if (e.wake_fd >= 0) {
        const uint64_t one = 1;
        (void)!write(e.wake_fd, &one, sizeof one);
    }
}

void engine_stop() {
    E().keep_running.store(false);
    engine_wake();
}

void set_clock(clock_fn fn) { g_clock.store(fn); }

time_t clock_now() {
    clock_fn fn = g_clock.load();
    return fn ? fn() : time(nullptr);
}

long clock_us_until(time_t t) {
    if (g_clock.load()) return -1;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const long long us = (static_cast<long long>(t) - now.tv_sec) * 1000000LL - now.tv_nsec / 1000;
    return us < 0 ? 0 : static_cast<long>(us > 3600000000LL ? 3600000000LL : us);
}

void clock_local(time_t t, struct tm *out) { localtime_r(&t, out); }

void clear_link(link_record &r) {
    r.remote_call[0] = '\0';
    std::memset(&r.remote_addr, 0, sizeof r.remote_addr);
    r.local_module = ' ';
    r.remote_module = ' ';
    r.countdown = 0;
    r.connected = 0;
    r.out_stream_id[0] = r.out_stream_id[1] = 0;
}

int module_index(char m) {
    switch (m) {
    case 'A': return 0;
    case 'B': return 1;
    case 'C': return 2;
    default: return -1;
    }
}

bool same_ip(const sockaddr_in &a, const sockaddr_in &b) { return a.sin_addr.s_addr == b.sin_addr.s_addr; }

int port_of(const sockaddr_in &a) { return ntohs(a.sin_port); }

bool link_in_use(const link_record &r) { return r.remote_call[0] != '\0'; }

bool link_is_xrf(const link_record &r) { return port_of(r.remote_addr) == E().RMT_XRF_PORT; }

bool link_is_ref(const link_record &r) { return port_of(r.remote_addr) == E().RMT_REF_PORT; }

bool link_matches_xrf(const link_record &r, const sockaddr_in &from) { return same_ip(r.remote_addr, from) && link_is_xrf(r); }

bool link_matches_ref(const link_record &r, const sockaddr_in &from) { return same_ip(r.remote_addr, from) && link_is_ref(r); }

void ip_text(const sockaddr_in &a, char out[16]) {
    if (!inet_ntop(AF_INET, &a.sin_addr, out, 16)) out[0] = '\0';
}

void send_to(int sock, const void *data, size_t len, const sockaddr_in &to) {
    // Results are deliberately ignored: nothing on these links is retried.
    (void)sendto(sock, data, len, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

std::string call_cut(const char *call) {
    std::string s(call, strnlen(call, 8));
    auto sp = s.find(' ');
    if (sp != std::string::npos) s.resize(sp);
    return s;
}

bool irc_matches(const char *call) {
    const Engine &e = E();
    // Bytes map one to one, so odd bytes cannot turn into a matching text.
    return e.ircRegEx && e.ircRegEx->Matches(wxString(call, wxConvISO8859_1));
}

bool dongles_full() {
    const Engine &e = E();
    // Unsigned on purpose: a negative MAX_DONGLES sets no limit.
    return static_cast<unsigned>(e.inbound_list.size()) + 1u > static_cast<unsigned>(e.MAX_DONGLES);
}

void update_lh(const char *my, const char *rpt) {
    Engine &e = E();
    const std::string key(my, 8);
    auto it = e.lh_list.find(key);
    if (it != e.lh_list.end()) {
        e.dt_lh_list.erase(it->second);
    } else if (e.lh_list.size() >= 39) {
        if (!e.dt_lh_list.empty()) {
            auto c = e.lh_list.find(e.dt_lh_list.begin()->second);
            e.lh_list.erase(c != e.lh_list.end() ? c : e.lh_list.begin());
        } else {
            e.lh_list.erase(e.lh_list.begin());
        }
    }
    char v[64];
    snprintf(v, sizeof v, "%ld=%.8s", static_cast<long>(clock_now()), rpt);
    e.lh_list[key] = v;
    e.dt_lh_list[v] = key;
    if (e.dt_lh_list.size() > 39) e.dt_lh_list.erase(e.dt_lh_list.begin());
}
