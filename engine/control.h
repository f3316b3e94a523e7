// SPDX-License-Identifier: GPL-2.0-or-later
// The control socket: a Unix stream socket on which talvexctl asks the running engine for
// its status and gives the site owner's commands. Served by the processing loop; a client
// sends one request line and gets its reply, then the connection closes. The line is read
// by the control grammar (core/site_command) and run by run_command; this file only serves.
//
// Requests: "status", "link MODULE TARGET", "unlink MODULE", "reload", "dongles on|off",
// "access". The reply's first line is "OK <what happened>" or "ERR <reason>"; after
// "OK status" comes the status JSON document, after "OK access" the access list's rules.
#pragma once

#include <sys/select.h>

#include <string>

#include "top_state.h"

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
