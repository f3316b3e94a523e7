#include "core/on_air.h"

#include <cstdio>
#include <cstring>

#include "core/net.h"
#include "core/state.h"

namespace {

// The name a sender goes by: the link it belongs to, else the dongle user, else its address.
void sender_name(const sockaddr_in &from, char *out, size_t n) {
    Engine &e = E();
    for (const link_record &r : e.to_remote_g2) {
        if (!link_in_use(r) || !same_ip(r.remote_addr, from)) continue;
        std::snprintf(out, n, "%s %c", call_cut(r.remote_call).c_str(), r.remote_module);
        return;
    }
    char ip[16];
    ip_text(from, ip);
    auto it = e.inbound_list.find(ip);
    if (it != e.inbound_list.end()) {
        std::snprintf(out, n, "%s", call_cut(it->second->call).c_str());
        return;
    }
    std::snprintf(out, n, "%s", ip);
}

void end(air_record &a) {
    a.active = false;
    json_changed();
}

}  // namespace

void air_start(int idx, const unsigned char *stream_id, const char *my, const sockaddr_in *from) {
    if (idx < 0 || idx > 2) return;
    air_record &a = E().on_air[idx];
    a.heard = clock_now();
    // Headers come five times over: the first one starts the stream.
    if (a.active && std::memcmp(a.stream_id, stream_id, 2) == 0) return;
    a.active = true;
    std::memcpy(a.stream_id, stream_id, 2);
    std::memcpy(a.my, my, 8);
    a.my[8] = '\0';
    if (from)
        sender_name(*from, a.from, sizeof a.from);
    else
        std::snprintf(a.from, sizeof a.from, "RF");
    a.since = a.last_frame = clock_now();
    json_changed();
}

void air_frame(const unsigned char *stream_id, bool last) {
    for (int i = 0; i < 3; ++i) {
        air_record &a = E().on_air[i];
        if (!a.active || std::memcmp(a.stream_id, stream_id, 2) != 0) continue;
        a.last_frame = a.heard = clock_now();
        if (last) end(a);
    }
}

void air_tick() {
    const time_t now = clock_now();
    for (air_record &a : E().on_air)
        if (a.active && now - a.last_frame > AIR_SILENCE) end(a);
}

bool air_any() {
    for (const air_record &a : E().on_air)
        if (a.active) return true;
    return false;
}
