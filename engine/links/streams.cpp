// SPDX-License-Identifier: GPL-2.0-or-later
#include "links/streams.h"

#include <cstdio>
#include <cstring>

#include "core/clock.h"
#include "core/events.h"
#include "core/state.h"
#include "links/dongles.h"
#include "links/link_record.h"

namespace {

// The name a sender goes by: the link it belongs to, else the dongle user, else its address.
void sender_name(const peer_addr &from, char *out, size_t n) {
    // Links are tried before dongle users, so an address held by both goes by the link's name and
    // remote module.
    for (const link_record &r : all_links()) {
        if (!link_in_use(r) || !same_peer(r.remote_addr, from)) continue;
        std::snprintf(out, n, "%s %c", call_cut(r.remote_call).c_str(), r.remote_module);
        return;
    }
    if (const dongle_user *in = dongle_at(from)) {
        std::snprintf(out, n, "%s", call_cut(in->call).c_str());
        return;
    }
    std::snprintf(out, n, "%s", peer_host(from).c_str());
}

// Reads the caller's on-air record as it stands, so it is called once the record is filled in, or
// after a stream's end while the fields still hold that stream.
void on_air_event(int idx, const on_air_record &a, stream_action action) {
    if (!events_enabled()) return;
    site_event ev;
    ev.kind = event_kind::stream;
    ev.stream = action;
    ev.module = static_cast<char>('A' + idx);
    ev.source = a.source;
    copy_call(ev.call, a.my);
    std::memcpy(ev.sfx, a.sfx, sizeof ev.sfx);
    copy_call(ev.ur, a.ur);
    copy_call(ev.rpt1, a.rpt1);
    copy_call(ev.rpt2, a.rpt2);
    if (action == stream_action::end) {
        // Measured to the moment of the end, not to the last frame: a stream ended by on_air_tick
        // counts the silence that ended it as well.
        ev.duration_ms = clock_ms() - a.start_ms;
        ev.frames = a.frames;
    }
    record_event(ev);
}


// Clears the active flag alone; the other fields stay for the end event and are overwritten by the
// next on_air_start.
void end(int idx) {
    on_air_record &a = L().modules[idx].on_air;
    a.active = false;
    json_changed();
    on_air_event(idx, a, stream_action::end);
}

// A sender that matches no link in use counts as a dongle user, without a look at the dongle
// table.
stream_source source_of(const peer_addr &from) {
    for (const link_record &r : all_links())
        if (link_in_use(r) && same_peer(r.remote_addr, from)) return stream_source::link;
    return stream_source::dongle;
}

// A null from stands for the local gateway. A local entry holds a blank address, so the flag is
// tested first and no peer can match it by address.
bool sent_by(const stream_entry &s, const peer_addr *from) {
    return from ? !s.local && same_peer(s.from, *from) : s.local;
}

// Finds ended entries too, as long as they hold their place; callers check the ended flag
// themselves.
stream_entry *find_stream(const unsigned char *id) {
    for (stream_entry &s : L().streams)
        if (s.used && std::memcmp(s.id, id, 2) == 0) return &s;
    return nullptr;
}

// A link still fed by the stream would take the next stream that reuses its id.
void unfeed(const stream_entry &s) {
    static const unsigned char none[2] = {0, 0};
    for (link_record &r : all_links())
        if (std::memcmp(r.out_stream_id, s.id, 2) == 0) link_feed(r, none);
}

// An ended stream had its links unfed in stream_end, so here just the place is given back.
void release(stream_entry &s) {
    if (!s.ended) unfeed(s);
    s.used = false;
}

// Voice seqs count 0 to 20 and start over.
constexpr int SUPERFRAME = 21;
// Late frames of an ended stream may still reach the air this long after its end.
constexpr int ENDED_KEPT_MS = 1000;

void end_frame_of(const stream_entry &s, unsigned char *v) {
    dsvt_start(v, DSVT_VOICE_LEN, FRAME_TYPE_VOICE, s.id);
    std::memcpy(v + DSVT_AUX, s.aux, 3);
    // The seq after the newest: 7 gives 8, 20 wraps to 0, and a stream without a voice frame so
    // far (0xFF) ends with seq 0.
    const int seq = s.last_seq == 0xFF ? 0 : (s.last_seq + 1) % SUPERFRAME;
    v[DSVT_SEQ] = static_cast<unsigned char>(seq | SEQ_END);
    std::memcpy(v + DSVT_VOICE, AMBE_SILENCE, sizeof AMBE_SILENCE);
    std::memcpy(v + DSVT_SLOW_DATA, SLOW_EMPTY, 3);
}

void stalled_of(const stream_entry &s, stalled_stream &out) {
    std::memcpy(out.id, s.id, 2);
    out.from = s.from;
    out.module = s.module;
    end_frame_of(s, out.end);
}

}  // namespace

void on_air_start(int idx, const unsigned char *stream_id, const on_air_fields &f, const peer_addr *from) {
    if (idx < 0 || idx > 2) return;
    on_air_record &a = L().modules[idx].on_air;
    const int64_t now = clock_ms();
    // Set before the check for a repeated header, so each copy counts as activity on the module.
    a.heard_ms = now;
    // Headers come five times over: the first one starts the stream.
    if (a.active && std::memcmp(a.stream_id, stream_id, 2) == 0) return;
    // A stream that never sent its last frame ends where the next one starts.
    if (a.active) end(idx);
    a.active = true;
    std::memcpy(a.stream_id, stream_id, 2);
    // The header's fields carry no terminating NUL, so each is copied by its fixed length and
    // closed here.
    std::memcpy(a.my, f.my, 8);
    a.my[8] = '\0';
    std::memcpy(a.sfx, f.sfx, 4);
    a.sfx[4] = '\0';
    std::memcpy(a.ur, f.ur, 8);
    a.ur[8] = '\0';
    std::memcpy(a.rpt1, f.rpt1, 8);
    a.rpt1[8] = '\0';
    std::memcpy(a.rpt2, f.rpt2, 8);
    a.rpt2[8] = '\0';
    a.source = from ? source_of(*from) : stream_source::local;
    a.frames = 0;
    a.start_ms = now;
    if (from)
        sender_name(*from, a.from, sizeof a.from);
    else
        std::snprintf(a.from, sizeof a.from, "RF");
    a.since = wall_now();
    a.last_frame_ms = now;
    json_changed();
    on_air_event(idx, a, stream_action::start);
}

// All three modules are looked at without stopping at the first match, so a stream on the air of
// two modules is counted and ended on both.
void on_air_frame(const unsigned char *stream_id, bool last, bool made_up) {
    for (int i = 0; i < 3; ++i) {
        on_air_record &a = L().modules[i].on_air;
        if (!a.active || std::memcmp(a.stream_id, stream_id, 2) != 0) continue;
        a.last_frame_ms = clock_ms();
        if (!made_up) {
            a.heard_ms = a.last_frame_ms;
            ++a.frames;
        }
        if (last) end(i);
    }
}

void on_air_tick() {
    const int64_t now = clock_ms();
    for (int i = 0; i < 3; ++i) {
        const on_air_record &a = L().modules[i].on_air;
        if (a.active && now - a.last_frame_ms > ON_AIR_SILENCE * 1000) end(i);
    }
    // An ended entry's last_ms is its end, set by stream_end, so the shorter time runs from there.
    // Releasing a stream that is still going also unfeeds its links.
    for (stream_entry &s : L().streams)
        if (s.used && now - s.last_ms > (s.ended ? ENDED_KEPT_MS : STREAM_SILENCE * 1000)) release(s);
}

bool stream_claim(const unsigned char *stream_id, const peer_addr *from) {
    const int64_t now = clock_ms();
    if (stream_entry *s = find_stream(stream_id)) {
        // An ended stream's id is free for whoever sends the next header: the old entry goes and a
        // new one is set up below.
        if (s->ended) {
            release(*s);
        } else if (sent_by(*s, from)) {
            // A repeated header keeps the entry, with its module, aux bytes and the seqs seen so
            // far.
            s->last_ms = now;
            return true;
        } else {
            if (from) return false;
            release(*s);  // the local repeater's own transmission
        }
    }
    // A free place; else the sender's oldest when it has too many going; else the stream
    // heard from longest ago, which has most likely ended unseen.
    stream_entry *free_place = nullptr, *own_oldest = nullptr, *oldest = nullptr;
    int own = 0;
    for (stream_entry &s : L().streams) {
        if (!s.used) {
            if (!free_place) free_place = &s;
            continue;
        }
        if (sent_by(s, from)) {
            ++own;
            if (!own_oldest || s.last_ms < own_oldest->last_ms) own_oldest = &s;
        }
        if (!oldest || s.last_ms < oldest->last_ms) oldest = &s;
    }
    // Place is not null here: without a free place all entries are in use, so oldest is set. A
    // sender with three entries replaces its own oldest even when places are free, so it cannot
    // push out other senders' streams.
    stream_entry *place = own >= STREAMS_PER_SENDER ? own_oldest : free_place ? free_place : oldest;
    if (place->used) release(*place);
    place->used = true;
    place->ended = false;
    place->module = -1;
    std::memset(place->aux, 0, sizeof place->aux);
    // 0xFF lies outside 0 to 20 and makes stream_voice_check take the first voice frame without
    // comparing it.
    place->last_seq = 0xFF;
    place->seen = 0;
    place->local = from == nullptr;
    std::memcpy(place->id, stream_id, 2);
    place->from = from ? *from : peer_addr{};
    place->last_ms = now;
    return true;
}

// More than a query: a yes also refreshes last_ms, which puts off the stall and silence limits.
bool stream_owned(const unsigned char *stream_id, const peer_addr *from) {
    stream_entry *s = find_stream(stream_id);
    if (!s || s->ended || !sent_by(*s, from)) return false;
    s->last_ms = clock_ms();
    return true;
}

voice_check stream_voice_check(const unsigned char *stream_id, const peer_addr *from, unsigned char seq) {
    stream_entry *s = find_stream(stream_id);
    if (!s) return voice_check::unknown;
    // Ownership comes before the ended check, so another sender's frame is foreign even when the
    // stream is over.
    if (!sent_by(*s, from)) return voice_check::foreign;
    if (s->ended) return voice_check::after_end;
    s->last_ms = clock_ms();
    const int q = seq & 0x1F;
    if (q >= SUPERFRAME) return voice_check::fresh;  // no place in a superframe: nothing to compare
    if (s->last_seq != 0xFF) {
        // How far the frame lies behind the newest, around the wrap: newest 2 and seq 20 give 3, a
        // late frame; newest 20 and seq 1 give 19, more than half a superframe, so it is newer.
        // The same seq again gives 0 and is found in seen.
        const int behind = (s->last_seq - q + SUPERFRAME) % SUPERFRAME;
        if (behind <= SUPERFRAME / 2) {
            if (s->seen & (1u << q)) return voice_check::duplicate;
            s->seen |= 1u << q;
            return voice_check::fresh;  // late, but new
        }
        // A newer frame: the seqs ahead of it are of the next superframe, not seen yet.
        for (int i = 1; i <= SUPERFRAME / 2; ++i) s->seen &= ~(1u << ((q + i) % SUPERFRAME));
    }
    // Seq 5 as the newest has just cleared bits 6 to 15; the bits behind it stay, so a second copy
    // of a recent frame is still caught.
    s->seen |= 1u << q;
    s->last_seq = static_cast<unsigned char>(q);
    return voice_check::fresh;
}

void stream_note_header(const unsigned char *stream_id, int module, const unsigned char *aux) {
    stream_entry *s = find_stream(stream_id);
    if (!s || s->ended) return;
    s->module = module;
    std::memcpy(s->aux, aux, 3);
}

// The entry stays, marked ended, so that late frames are recognised as such until on_air_tick
// releases it. A second call changes nothing and does not prolong that time.
void stream_end(const unsigned char *stream_id) {
    stream_entry *s = find_stream(stream_id);
    if (!s || s->ended) return;
    unfeed(*s);
    s->ended = true;
    s->last_ms = clock_ms();
}

// Changes nothing in the entry: until the caller ends the stream or a frame refreshes it, the next
// call reports the same one.
bool streams_stalled(stalled_stream &out) {
    const int64_t now = clock_ms();
    for (const stream_entry &s : L().streams) {
        if (!s.used || s.ended || s.local) continue;
        const int64_t due = s.last_ms + STREAM_STOP_MS;
        if (now < due) {
            wake_by(due);
            continue;
        }
        stalled_of(s, out);
        return true;
    }
    return false;
}

bool stream_on_module(const peer_addr &from, int module, const unsigned char *except_id, stalled_stream &out) {
    // Entries whose header reached no module hold -1 and would otherwise match each other.
    if (module < 0) return false;
    for (const stream_entry &s : L().streams) {
        if (!s.used || s.ended || s.module != module || !sent_by(s, &from)) continue;
        if (std::memcmp(s.id, except_id, 2) == 0) continue;
        stalled_of(s, out);
        return true;
    }
    return false;
}

link_record *link_fed_by(const unsigned char sid[2], const peer_addr *sender) {
    if (sid[0] == 0 && sid[1] == 0) return nullptr;
    for (link_record &t : all_links()) {
        // Skipping the sender's own link keeps a stream from being sent back where it came from.
        if (!t.connected || (sender && same_peer(t.remote_addr, *sender))) continue;
        if (std::memcmp(t.out_stream_id, sid, 2) == 0) return &t;
    }
    return nullptr;
}

bool on_air_any() {
    for (const module_links &m : L().modules)
        if (m.on_air.active) return true;
    return false;
}
