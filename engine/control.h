// SPDX-License-Identifier: GPL-2.0-or-later
// The control socket: a Unix stream socket on which talvexctl asks the running engine for
// its status and gives the site owner's commands. Served by the processing loop; a client
// sends one request line and gets its reply, then the connection closes.
//
// Requests: "status", "link MODULE TARGET", "unlink MODULE", "reload", "dongles on|off".
// The reply's first line is "OK <what happened>" or "ERR <reason>"; after "OK status"
// comes the status JSON document.
#pragma once

#include <sys/select.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/events.h"

// Creates the socket at path with mode 0660 and listens. A socket file nobody answers on is
// replaced; anything else in the way is left alone. Logs and returns false when it cannot.
bool control_open(const char *path);
// Closes the socket and every client, and removes the socket file if it is still ours.
void control_close();

// The loop's part: what to wait on, then the work once the wait is over.
void control_fds(fd_set &rd, int &maxfd);
void control_process(const fd_set &rd);
// From timers_run: drops clients that did not finish their line in time, and asks the
// loop to wake for the next such time.
void control_timers();

// The reply to one request line (given without its line end).
std::string control_answer(const std::string &line);

// What a link or unlink came to: whether it was taken, a word for the outcome ("requested",
// "unknown_system", "unlinked", ...) and the text talvexctl shows for it.
struct command_result {
    bool ok = false;
    std::string outcome;
    std::string text;
};
// talvexctl's link and unlink, for whoever asks on the engine thread (the control socket,
// the dashboard): module idx (0 to 2) to module to_module of call (8 characters, padded).
command_result control_link(int idx, const char *call, char to_module, const link_asker &by);
command_result control_unlink(int idx, const link_asker &by);

constexpr int CONTROL_CLIENTS = 4;             // served at once; more are told "busy"
constexpr size_t CONTROL_LINE_MAX = 256;       // a request line longer than this is refused
constexpr int CONTROL_CLIENT_MS = 5000;        // to send a whole line after connecting
constexpr size_t CONTROL_REPLY_MAX = 128 * 1024;  // must leave in one write, or the client is dropped

// A connection and its request line so far; fd -1: a free slot.
struct control_client {
    int fd = -1;
    size_t len = 0;
    int64_t deadline_ms = 0;
    unsigned uid = 0;
    char line[CONTROL_LINE_MAX];
};

// The socket and its clients, held by the top's state (T().control) while it is open;
// going away closes every descriptor.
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
