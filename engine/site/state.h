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
#include <vector>

// Our own transmissions to the local gateway, played frame by frame by the loop.
enum class transmission_kind { announcement, ack, echo };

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
    const char *file_name = "";  // announcement: the DVTOOL file in ANNOUNCE_DIR
    std::unique_ptr<FILE, FileCloser> file;  // announcement: the DVTOOL file while it plays
    char path[260]{};
    std::vector<unsigned char> frames;  // echo: voice and slow data, ECHO_FRAME_BYTES a frame
};

// Transmissions holding or waiting for one module's air; the front one plays.
constexpr size_t TRANSMISSION_QUEUE_MAX = 4;

// A local transmission recorded for the echo test: 60 s at 50 frames a second at most.
constexpr int ECHO_MAX_FRAMES = 3000;
constexpr int ECHO_FRAME_BYTES = 12;  // 9 voice bytes, 3 slow-data bytes
struct echo_recording {
    bool active = false;
    bool cut = false;  // longer than ECHO_MAX_FRAMES
    unsigned char stream_id[2]{};
    char my[9]{};
    std::vector<unsigned char> frames;
};

// The local repeater's stream on a module, followed so one whose end never came is ended.
struct local_stream {
    bool active = false;
    unsigned char sid[2]{};
    unsigned char aux[3]{};
    unsigned char last_seq = 0xFF;  // of its newest voice frame; 0xFF: none yet
    int64_t last_ms = 0;            // clock_ms of its newest frame
};

// One local module's part of the site side.
struct module_site {
    local_stream local;
    unsigned char ack_stream_id[2]{};  // the local stream acknowledged at its end; 0, 0: none
    unsigned char withheld_stream_id[2]{};  // a local stream the access list keeps off the network; 0, 0: none
    std::deque<transmission> transmissions;  // at most TRANSMISSION_QUEUE_MAX
    echo_recording echo;
};

struct site_state {
    module_site modules[3];
    std::mt19937 transmission_ids{std::random_device{}()};  // stream ids of our own transmissions
};

site_state &S();
// Replace the site side's instance with a fresh one (engine_fresh does every layer's).
void site_fresh();
