// SPDX-License-Identifier: GPL-2.0-or-later
// The links' state: the link table, the dongle users, the streams passing through and who
// owns them, what is on each module's air, the home reflectors and the link requests
// waiting for an address. One instance, on the engine thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "core/events.h"
#include "core/frames.h"
#include "core/gwys.h"
#include "core/peer.h"
#include "core/proto.h"

// Seconds a dongle user lives without a word from it, and a link request waits for its answer.
constexpr int LINK_COUNTDOWN = 30;
// A second of a countdown gone; true when it is (or becomes) negative. For the countdowns'
// owners only: link_count_down and dongle_count_down.
inline bool countdown_step(int16_t &countdown) {
    if (countdown < 0) return true;
    --countdown;
    return countdown < 0;
}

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

// What a REF link needs while it is being made: the request or the login is sent again
// until the system answers.
struct ref_link_state {
    bool connect_answered;  // the system echoed our connect request: the login is next
};

// One outbound link per local module: index 0, 1, 2 for A, B, C. Written only through the
// functions of link_record.h.
struct link_record {
    char remote_call[9];    // 8 characters space padded; first byte NUL when free
    peer_addr remote_addr;  // the peer's address and port; nobody while its address is looked up
    // Ours the peer hears us at: where an outbound link started from, kept for its life;
    // where an inbound link's datagrams arrive. Nobody: the kernel's choice.
    peer_addr local_addr;
    link_proto proto;       // set once, when the link is requested or admitted
    char local_module;
    char remote_module;
    int16_t countdown;
    bool connected;  // the peer answered: linked
    unsigned char out_stream_id[2];
    link_asker asked;  // who asked for the link, for its "linked" event
    int64_t request_again_ms;  // clock_ms() at which an unanswered request goes again; 0: none due
    dcs_link_state dcs;
    ref_link_state ref;
};

// How a dongle user reaches us; the letter is the one the status file and the log show
// (DONGLE-x, DONGLE-p).
enum class dongle_kind : char { xrf = 'x', ref = 'p' };
inline char kind_letter(dongle_kind k) { return static_cast<char>(k); }

// A dongle user connected to us over XRF or REF.
struct dongle_user {
    char call[9];
    peer_addr addr;  // follows the user's port
    peer_addr local_addr;  // ours its datagrams arrive at, which answers it from; nobody: the kernel's choice
    int16_t countdown;
    dongle_kind kind;
    char mod;
    int64_t status_due_ms;  // clock_ms at which its status replies are back within their rate
};
// A dongle user's key: its address without a port (one user per address), ordered as the
// address reads (a link-local one's interface after it), so every walk over the users
// (status file, replies, relays) goes in the order the site has always seen.
struct host_key {
    peer_addr host;
    char text[PEER_TEXT_MAX];
    host_key(const peer_addr &p);  // NOLINT: a sender's address is looked up as it is
    bool operator<(const host_key &o) const;
};
// The map owns its records.
using dongle_user_map = std::map<host_key, std::unique_ptr<dongle_user>>;

// A module's home reflector and how the way back to it stands.
struct home_record {
    char call[9];           // 8 characters space padded, as request_link takes it; first byte NUL: no home
    char module;            // the home's module
    bool user_unlinked;     // unlinked on purpose: stays so until the module has been quiet
    int64_t quiet_since_ms; // start-up or the user's unlink; the module's air may be newer
};

// The link a module was asked for, kept so that one lost by anything but a user's or an
// administrator's unlink is tried again, with a growing pause, until someone unlinks or
// links the module elsewhere.
struct retry_record {
    bool wanted;           // a link is wanted: asked for and not unlinked since
    char call[9];          // 8 characters space padded
    char module;
    link_asker by;         // who first asked for it
    bool was_up;           // confirmed since it was asked for: a refusal now is worth another try
    int tries;             // tries since it was lost
    int64_t next_try_ms;   // clock_ms() of the next try; 0: a try is out, or none is planned
    int pause_ms;          // the back-off the next plan starts from
};

// The stream on the air of a module, as the dashboard shows it.
struct on_air_record {
    bool active;
    unsigned char stream_id[2];
    char my[9];
    char sfx[5], ur[9], rpt1[9], rpt2[9];  // the header's other fields, for the stream's events
    stream_source source;
    uint32_t frames;   // voice frames so far
    int64_t start_ms;  // clock_ms() of its header
    char from[PEER_TEXT_MAX];  // "RF" for the local repeater, else the link's or dongle's name or address
    time_t since;   // wall clock, as shown
    int64_t last_frame_ms;
    int64_t heard_ms;  // last transmission on the module, either direction; 0: none yet
};

// A stream passing through and who sent its header: only that sender (or the local
// gateway) may send its voice frames and end it.
struct stream_entry {
    bool used;
    bool local;  // the local gateway's
    bool ended;  // its last frame went by: only late frames of it may follow, to the air
    unsigned char id[2];
    peer_addr from;
    int64_t last_ms;  // its last frame
    int module;       // the local module whose air it reaches; -1: none
    unsigned char aux[3];    // of its header, for an end frame of ours
    unsigned char last_seq;  // of its newest voice frame; 0xFF: none yet
    uint32_t seen;           // the seqs (bit per seq 0..20) relayed within the last half superframe
};
// Streams followed at once: the local gateway's and the links' (three each, one per module)
// and room for the dongle users'. Beyond it the stream heard from longest ago gives way.
constexpr int STREAMS_MAX = 32;

// Voice frames of a known sender that came before their stream's header, kept a moment
// so the header, when it follows, brings them along.
struct early_frame {
    bool used;
    peer_addr from;
    int64_t at_ms;
    unsigned char frame[DSVT_VOICE_LEN];
};
constexpr int EARLY_FRAMES_MAX = 8;
// How long such a frame waits for its header.
constexpr int EARLY_FRAME_MS = 300;

// A link request whose host name is still being looked up (one per local module).
struct link_wait {
    bool waiting = false;
    char call[9]{};
    char to_module = ' ';
    gateway_entry at;  // the gateway list's entry when the request was made
    int64_t since_ms = 0;
    link_asker by;
};

// The play-out of a module's air (links/playout): one stream's frames in fixed room, by
// their number in the stream.
// More than a bound of a second holds: a burst a reflector lets go at once fits as well.
constexpr int PLAYOUT_SLOTS = 64;
struct playout_slot {
    bool filled;
    unsigned char frame[DSVT_VOICE_LEN];
};
struct air_playout {
    bool active;                 // a stream plays: its header went to the gateway
    unsigned char sid[2];
    unsigned char ended_sid[2];  // the stream played last: its late frames start nothing
    uint32_t next;               // number of the next voice frame to play; 0 follows the header
    int64_t next_due_ms;         // when it plays
    int64_t header_ms;           // when the header came: the stream's clock starts there
    int64_t last_arrival_ms;     // its newest frame
    uint32_t newest;             // the highest number of a frame taken; 0 before the first
    int delay_ms;                // how far behind the stream's clock it plays
    int stretch_ms;              // delay still to be gained, a few ms a frame
    int peak_ms;                 // how late the latest frame of the stream came on its clock
    int path_ms;                 // the module's estimate of the path's jitter, kept across streams
    int fills_in_row;            // frames made up one after the other
    bool stop_asked;             // the stream stopped: what is held plays, then our end
    unsigned char aux[3];        // the stream's aux bytes, for the frames we make up
    playout_slot slots[PLAYOUT_SLOTS];
};

// One local module's part of the links layer: its link, the stream on its air, its home
// reflector and a link request waiting for an address.
struct module_links {
    link_record link{};
    on_air_record on_air{};
    air_playout playout{};
    home_record home{};
    retry_record retry{};
    link_wait waiting_request;
};

struct links_state {
    module_links modules[3]{};
    dongle_user_map dongle_users;
    bool dongles_allowed = true;  // the administrators' dongle commands turn it off and on
    stream_entry streams[STREAMS_MAX]{};
    uint32_t retry_jitter = 1;  // the retries' pseudo-random state, seeded at start
    early_frame early[EARLY_FRAMES_MAX]{};

    links_state();
};

links_state &L();

// Each module's link record in turn: for (link_record &r : all_links()).
struct link_records {
    struct iterator {
        module_links *m;
        link_record &operator*() const { return m->link; }
        iterator &operator++() {
            ++m;
            return *this;
        }
        bool operator!=(const iterator &o) const { return m != o.m; }
    };
    module_links *first, *past;
    iterator begin() const { return {first}; }
    iterator end() const { return {past}; }
};
inline link_records all_links() { return {L().modules, L().modules + 3}; }
// Replace the links' instance with a fresh one (engine_fresh does every layer's).
void links_fresh();
