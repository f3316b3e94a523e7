/*
 * Keeps two tables in the engine state: what each of three modules has on the air, and which
 * sender holds each two-byte stream id. air_start opens a module's record, air_frame keeps it
 * fresh and closes it on the last frame. stream_claim gives an id to a sender, stream_owned
 * confirms and refreshes that hold, and stream_end gives it up. air_tick ends whatever has gone
 * silent in either table. The tables change independently: closing a record on the air leaves the
 * stream's place taken.
 */
#include "core/on_air.h"

#include <cstdio>
#include <cstring>

#include "core/net.h"
#include "core/state.h"

namespace {

// The name a sender goes by: the link it belongs to, else the dongle user, else its address.
void sender_name(const sockaddr_in &from, char *out, size_t n) {
    // Free link records are skipped first, so an address left in one cannot name a sender.
    Engine &e = E();
    for (const link_record &r : e.to_remote_g2) {
        if (!link_in_use(r) || !same_peer(r.remote_addr, from)) continue;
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

// A null from stands for the local repeater, so the address of a local entry is never compared.
bool sent_by(const stream_entry &s, const sockaddr_in *from) {
    return from ? !s.local && same_peer(s.from, *from) : s.local;
}

stream_entry *find_stream(const unsigned char *id) {
    // A released place keeps its old id bytes, so used has to be tested as well.
    for (stream_entry &s : E().streams)
        if (s.used && std::memcmp(s.id, id, 2) == 0) return &s;
    return nullptr;
}

// A link still fed by the stream would take the next stream that reuses its id.
void release(stream_entry &s) {
    for (link_record &r : E().to_remote_g2)
        if (std::memcmp(r.out_stream_id, s.id, 2) == 0) r.out_stream_id[0] = r.out_stream_id[1] = 0;
    s.used = false;
}

}  // namespace

void air_start(int idx, const unsigned char *stream_id, const char *my, const sockaddr_in *from) {
    if (idx < 0 || idx > 2) return;
    air_record &a = E().on_air[idx];
    // Repeated headers refresh heard but not last_frame: headers without voice frames do not hold
    // off the silence limit.
    a.heard = clock_now();
    // Headers come five times over: the first one starts the stream.
    if (a.active && std::memcmp(a.stream_id, stream_id, 2) == 0) return;
    a.active = true;
    std::memcpy(a.stream_id, stream_id, 2);
    // Takes exactly eight bytes, so my needs no terminator of its own.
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
    // The loop goes on after a match, since one stream may be on the air of several modules.
    for (int i = 0; i < 3; ++i) {
        air_record &a = E().on_air[i];
        if (!a.active || std::memcmp(a.stream_id, stream_id, 2) != 0) continue;
        a.last_frame = a.heard = clock_now();
        if (last) end(a);
    }
}

void air_tick() {
    const time_t now = clock_now();
    // The limit must be exceeded: with AIR_SILENCE at 2, a last frame at second 100 still counts
    // at 102 and ends at 103.
    for (air_record &a : E().on_air)
        if (a.active && now - a.last_frame > AIR_SILENCE) end(a);
    for (stream_entry &s : E().streams)
        if (s.used && now - s.last > STREAM_SILENCE) release(s);
}

bool stream_claim(const unsigned char *stream_id, const sockaddr_in *from) {
    const time_t now = clock_now();
    if (stream_entry *s = find_stream(stream_id)) {
        if (sent_by(*s, from)) {
            s->last = now;
            return true;
        }
        // A remote sender never takes an id another sender holds, and its attempt does not refresh
        // the holder's time.
        if (from) return false;
        release(*s);  // the local repeater's own transmission
    }
    // A free place; else the sender's oldest when it has too many going; else the stream
    // heard from longest ago, which has most likely ended unseen.
    stream_entry *free_place = nullptr, *own_oldest = nullptr, *oldest = nullptr;
    int own = 0;
    for (stream_entry &s : E().streams) {
        if (!s.used) {
            if (!free_place) free_place = &s;
            continue;
        }
        if (sent_by(s, from)) {
            ++own;
            if (!own_oldest || s.last < own_oldest->last) own_oldest = &s;
        }
        if (!oldest || s.last < oldest->last) oldest = &s;
    }
    // The sender's own limit is tested before free places, so one busy sender replaces its own
    // streams instead of filling the table.
    stream_entry *place = own >= STREAMS_PER_SENDER ? own_oldest : free_place ? free_place : oldest;
    if (place->used) release(*place);
    place->used = true;
    place->local = from == nullptr;
    std::memcpy(place->id, stream_id, 2);
    if (from)
        place->from = *from;
    else
        std::memset(&place->from, 0, sizeof place->from);
    place->last = now;
    return true;
}

// Refreshes an existing hold but never creates one; an unknown id is simply not owned.
bool stream_owned(const unsigned char *stream_id, const sockaddr_in *from) {
    stream_entry *s = find_stream(stream_id);
    if (!s || !sent_by(*s, from)) return false;
    s->last = clock_now();
    return true;
}

void stream_end(const unsigned char *stream_id) {
    if (stream_entry *s = find_stream(stream_id)) release(*s);
}

bool air_any() {
    for (const air_record &a : E().on_air)
        if (a.active) return true;
    return false;
}
