#include "core/state.h"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wx/regex.h>
#include <wx/string.h>

#include <cstring>

#include "core/net.h"

namespace {
std::shared_ptr<Engine> g_engine = std::make_shared<Engine>();
}  // namespace

Engine::Engine() : batch(new send_batch()) {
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

void clear_link(link_record &r) {
    r.remote_call[0] = '\0';
    std::memset(&r.remote_addr, 0, sizeof r.remote_addr);
    r.local_module = ' ';
    r.remote_module = ' ';
    r.countdown = 0;
    r.connected = 0;
    r.out_stream_id[0] = r.out_stream_id[1] = 0;
    r.proto = link_proto::none;
    std::memset(&r.dcs, 0, sizeof r.dcs);
}

int module_index(char m) {
    switch (m) {
    case 'A': return 0;
    case 'B': return 1;
    case 'C': return 2;
    default: return -1;
    }
}

bool link_in_use(const link_record &r) { return r.remote_call[0] != '\0'; }

bool link_matches(const link_record &r, link_proto proto, const sockaddr_in &from) {
    // Reflectors send from the port they are listed and linked at; another port of the
    // address is someone else.
    return link_in_use(r) && r.proto == proto && same_peer(r.remote_addr, from);
}

link_proto listed_protocol(long port) {
    const Engine &e = E();
    if (port == e.RMT_XRF_PORT) return link_proto::xrf;
    if (port == e.RMT_DCS_PORT) return link_proto::dcs;
    return link_proto::ref;
}

const char *proto_name(link_proto p) {
    switch (p) {
    case link_proto::xrf: return "XRF";
    case link_proto::ref: return "REF";
    case link_proto::dcs: return "DCS";
    default: return "";
    }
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
