// SPDX-License-Identifier: GPL-2.0-or-later
// The impairments of netimpair, apart from its sockets: what a path does to each datagram
// (loss, delay and jitter, reordering, duplication, a cut) and the queue of datagrams on
// their way, one per direction, with the control commands that change them. Time is given
// by the caller in nanoseconds of CLOCK_MONOTONIC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace impair {

// How the path behaves now; both directions share it.
struct settings {
    double loss_pct = 0;       // datagrams lost, each on its own
    int64_t delay_ms = 0;      // every datagram's delay...
    int64_t jitter_ms = 0;     // ...plus a uniform extra of 0 to this
    bool reorder = false;      // each datagram its own delay; else none overtakes the one before
    double duplicate_pct = 0;  // datagrams sent twice
    bool outage = false;       // nothing gets through
};

struct counters {
    uint64_t received = 0;    // datagrams that came in
    uint64_t sent = 0;        // datagrams that went out, copies included
    uint64_t lost = 0;        // lost to the loss rate
    uint64_t duplicated = 0;  // extra copies made
    uint64_t cut = 0;         // lost to an outage
    uint64_t overflow = 0;    // dropped because the queue was full
};

// The datagrams of one direction waiting for their time, in fixed room: a heap on
// (time due, arrival number), so equal times leave in the order they came.
class lane {
public:
    static constexpr int CAPACITY = 2048;
    static constexpr int MAX_DATAGRAM = 2048;

    // Takes one datagram that arrived at now (longer ones are cut to MAX_DATAGRAM).
    void arrive(const unsigned char *data, size_t len, int64_t now_ns, const settings &s, std::mt19937_64 &rng);
    // When the next datagram is due; -1 when none waits.
    int64_t next_due() const;
    // The next datagram due by now, if any: copies it out and forgets it.
    bool depart(int64_t now_ns, unsigned char *out, size_t &len);
    // The path is cut: what is on its way is lost.
    void cut();

    const counters &count() const { return n_; }

private:
    struct slot {
        int64_t due;
        uint64_t order;
        int len;
        unsigned char data[MAX_DATAGRAM];
    };
    void push(const unsigned char *data, size_t len, int64_t due);
    bool earlier(int a, int b) const;
    void sift_up(int i);
    void sift_down(int i);

    slot slots_[CAPACITY];
    int heap_[CAPACITY];  // slot numbers
    int free_[CAPACITY];  // slot numbers not in use
    int queued_ = 0;
    int free_count_ = -1;  // -1: not yet set up
    uint64_t arrivals_ = 0;
    int64_t last_due_ = 0;  // of the latest datagram queued, so in-order jitter keeps order
    counters n_;
};

// Runs one control line against s; the answer is "ok", the counters for "stats", or
// "error: ..." naming what was wrong.
std::string command(const std::string &line, settings &s, lane &up, lane &down);

// The counters of both directions on one line of key=value words.
std::string stats_line(const lane &up, const lane &down);

// A percentage 0..100, a duration in ms 0..60000; false when the text is not one.
bool parse_pct(const std::string &text, double &out);
bool parse_ms(const std::string &text, int64_t &out);

}  // namespace impair
