// SPDX-License-Identifier: GPL-2.0-or-later
// The top's state (T()): the control socket and its clients while it is open. On its own,
// so that the entry, the loop and the control socket all reach it without reaching one
// another. (The loop's timing is the core's; what the program hooks into the engine, such
// as the loop's observer, is the program's.)
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

constexpr int CONTROL_CLIENTS = 4;                // served at once; more are told "busy"
constexpr size_t CONTROL_LINE_MAX = 256;          // a request line longer than this is refused
constexpr int CONTROL_CLIENT_MS = 5000;           // to send a whole line after connecting
constexpr size_t CONTROL_REPLY_MAX = 128 * 1024;  // must leave in one write, or the client is dropped

// A connection and its request line so far; fd -1: a free slot.
struct control_client {
    int fd = -1;
    size_t len = 0;
    int64_t deadline_ms = 0;
    unsigned uid = 0;
    char line[CONTROL_LINE_MAX];
};

// The socket and its clients, held by T().control while it is open; going away closes
// every descriptor.
struct control_server {
    int listen_fd = -1;
    std::string path;
    dev_t dev = 0;  // the socket file as made, so only our own is removed
    ino_t ino = 0;
    control_client clients[CONTROL_CLIENTS];

    control_server() = default;
    control_server(const control_server &) = delete;
    control_server &operator=(const control_server &) = delete;
    ~control_server();
};

struct top_state {
    std::unique_ptr<control_server> control;
};
top_state &T();
// The top's state made anew; an open control socket is closed first (control_close) by
// whoever still wants its file removed.
void top_fresh();
