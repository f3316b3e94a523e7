// The part every transmission to the local gateway shares: what it copies from the
// engine when it is set up, the socket it sends on, its pace and its stream ids.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <memory>
#include <random>

struct Engine;

struct gateway_sender {
    // Runs on the engine thread: copies OWNER, the two delays, the gateway's address and
    // the repeater socket.
    gateway_sender();
    ~gateway_sender();
    gateway_sender(const gateway_sender &) = delete;
    gateway_sender &operator=(const gateway_sender &) = delete;

    // Runs on the sending thread, before the first stream id is drawn.
    void seed();
    // A stream id from our own generator, as its two bytes in frame order.
    void draw_stream_id(unsigned char sid[2]);
    // A stream id other than the one now in sid: successive streams must be told apart.
    void next_stream_id(unsigned char sid[2]);

    // Runs on the engine thread: a place in the queue of the module's air. False (and no
    // place) when AIR_QUEUE_MAX transmissions are already running or waiting for the module.
    bool queue_for(char module);
    // Runs on the sending thread: returns when every transmission asked for the module before
    // ours is over; false when the engine is stopping meanwhile. Without a place it returns
    // true at once.
    bool wait_turn();

    void send(const unsigned char *frame, size_t len) const;
    void wait_before() const;   // DELAY_BEFORE seconds
    void wait_between() const;  // DELAY_BETWEEN milliseconds

    // Keeps the engine we were started from (its keep_running, its link table) readable.
    const std::shared_ptr<Engine> engine;
    char owner[9]{};

private:
    int delay_before_ = 1;
    int delay_between_ = 20;
    int sock_ = -1;
    bool own_sock_ = false;
    sockaddr_in to_{};
    std::mt19937 rng_;
    int air_ = -1;  // module index of our place; -1 for none
    uint64_t place_ = 0;
};

// Transmissions running or waiting for one module at most.
constexpr size_t AIR_QUEUE_MAX = 4;
