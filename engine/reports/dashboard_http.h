// SPDX-License-Identifier: GPL-2.0-or-later
// The dashboard's HTTP: what to do with the bytes of one request. The connections are
// dashboard.cpp's; the commands' bodies dashboard_api's.
#pragma once

#include <cstddef>
#include <string>

#include "reports/dashboard.h"

// The address and port the dashboard listens on, which requests must name in their Host.
struct dashboard_origin {
    std::string ip;  // "127.0.0.1", or "::1" (without brackets) for IPv6
    int port = 0;
};

// Where the request head at the start of buf ends (just past its blank line), or 0 while it
// is not complete. Bytes before from were looked at already.
size_t http_head_length(const char *buf, size_t len, size_t from);

// What to do with a request: read on (its body is not all here), answer it, or run a command
// and answer with dashboard_command_answer.
struct http_verdict {
    enum kind_t { read_on, answer_now, run_command } kind = read_on;
    std::string text;                // answer_now: the whole answer
    dashboard_command command;       // run_command
    bool token_refused = false;      // answer_now: a 401, which counts against the client
};
// For a request of len bytes so far whose head is the first head_len. token: what commands
// must carry; empty when the dashboard takes none. status: the status JSON document to
// serve. Every answer closes the connection.
http_verdict dashboard_request(const char *buf, size_t len, size_t head_len, const dashboard_origin &origin,
                               const std::string &token, const std::string &status);

// The answer to a command, once the engine has run it.
std::string dashboard_command_answer(const dashboard_reply &r);
// The answer to a request head that does not fit the dashboard's buffer.
std::string dashboard_answer_too_large();
// The answer to a client shut out for wrong tokens, for that many more seconds.
std::string dashboard_answer_too_many(int seconds);
// The answer to a command the engine did not answer in time; taken: whether it had begun.
std::string dashboard_answer_no_reply(bool taken);
