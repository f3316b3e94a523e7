// SPDX-License-Identifier: GPL-2.0-or-later
// The site side's state: which stream each module's local transmission is, our own
// transmissions to the local gateway and the echo recordings. One instance, on the engine
// thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/phrase_name.h"
#include "core/state.h"
#include "site/sequences.h"

// Our own transmissions to the local gateway, played frame by frame by the loop.
enum class transmission_kind { announcement, ack, echo, composed };

struct FileCloser {
    void operator()(FILE *f) const {
        if (f) fclose(f);
    }
};

struct transmission {
    transmission_kind kind = transmission_kind::ack;
    char module = ' ';
    bool started = false;   // its turn on the module's air has come
    int64_t due_ms = 0;     // clock_ms of its next step: the first frame, then each following one
    int sent = 0;           // ack and echo: frames sent so far
    unsigned char stream_id[2]{};
    char text[21]{};        // the slow-data text (announcement, acknowledgement)
    bool has_text = false;  // announcement: the text replaces the file's own slow data
    int next_text_frame = 1;
    const char *file_name = "";  // announcement: the DVTOOL file in ANNOUNCE_DIR; composed: the sequence's name
    std::unique_ptr<FILE, FileCloser> file;  // announcement: the DVTOOL file while it plays
    char path[260]{};
    std::vector<unsigned char> frames;  // echo: voice and slow data, ECHO_FRAME_BYTES a frame; composed: voice, 9 a frame
    std::string spoken;                 // composed: the phrases, for the log
};

// Transmissions holding or waiting for one module's air; the front one plays.
constexpr size_t TRANSMISSION_QUEUE_MAX = 4;

// A local transmission recorded for the echo test: 60 s at 50 frames a second at most.
constexpr int ECHO_MAX_FRAMES = 3000;
constexpr int ECHO_FRAME_BYTES = 12;  // 9 voice bytes, 3 slow-data bytes
// A phrase recorded for the voice set or an announcement (a take) keeps at most 10 s.
constexpr int TAKE_MAX_FRAMES = 500;
// The recorder of a local transmission: for its echo, or as a take of a phrase.
struct echo_recording {
    bool active = false;
    bool cut = false;  // longer than it keeps
    unsigned char stream_id[2]{};
    char my[9]{};
    std::vector<unsigned char> frames;
    bool take = false;          // a phrase, not an echo
    phrase_name name;           // the take's
    int64_t last_frame_ms = 0;  // take: one that stops without its end is cut
};

// A recording an administrator asked for: the module's next transmission by an
// administrator becomes the phrase.
constexpr int ARMING_SECONDS = 60;
struct phrase_arming {
    bool armed = false;
    phrase_name name;
    int64_t until_ms = 0;
    unsigned char by_stream[2]{};  // the transmission that armed it from the air is not the take
};

// A time announcement waiting for the module's air to be free.
struct time_due {
    bool due = false;
    int hour = 0, minute = 0;
    int64_t since_ms = 0;
};

// One local module's part of the site side.
struct module_site {
    unsigned char ack_stream_id[2]{};  // the local stream acknowledged at its end; 0, 0: none
    unsigned char withheld_stream_id[2]{};  // a local stream the access list keeps off the network; 0, 0: none
    std::deque<transmission> transmissions;  // at most TRANSMISSION_QUEUE_MAX
    echo_recording echo;
    phrase_arming arming;
    time_due time;
    int64_t last_sent_ms = 0;  // the last frame of ours sent to its air; 0: none yet
};

// The sequences file as last read.
struct voice_set_state {
    bool read = false;
    bool present = false;
    file_signature signature;
    sequence_table table;
    bool told[SEQUENCE_KINDS]{};  // why an announcement could not be composed was logged
};

// Minutes announced lately (wall-clock minute and when), so a date set back does not repeat one.
constexpr int TIME_ANNOUNCED_KEPT = 64;
struct time_announced {
    int64_t minute = 0;
    int64_t at_ms = 0;
};

struct site_state {
    module_site modules[3];
    std::mt19937 transmission_ids{std::random_device{}()};  // stream ids of our own transmissions
    voice_set_state voice_set;
    bool time_started = false;
    int64_t time_minute_seen = 0;  // the wall-clock minute (since the epoch) the tick last saw
    time_announced announced[TIME_ANNOUNCED_KEPT]{};
    int announced_next = 0;
};

site_state &S();
// Replace the site side's instance with a fresh one (engine_fresh does every layer's).
void site_fresh();
