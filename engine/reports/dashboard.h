// SPDX-License-Identifier: GPL-2.0-or-later
// The dashboard: a small HTTP server on its own thread, serving one page and the status
// JSON at /status.json from the status the engine last published, to requests that name its
// address (or localhost) and port in their Host. With a token it also takes link and unlink
// commands (POST /api/link, /api/unlink), which it hands to the engine's thread to run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/command_text.h"
#include "core/config.h"

// Connections open at once; a new one takes the place of the oldest (one not yet answered first).
constexpr int DASHBOARD_MAX_CONNECTIONS = 32;

// Starts serving at "address:port" (a numeric IPv4 address, or an IPv6 one in brackets, so
// nothing waits on DNS); false, logged, when the value is invalid or the port cannot be
// bound. token: what commands must carry; empty: the dashboard only shows.
bool dashboard_start(const char *address_port, const std::string &token = "");
// The same at an address taken already (DASHBOARD); false, logged, when it cannot be bound.
bool dashboard_start(const listen_address &at, const std::string &token = "");
// Stops the server and waits for its thread; nothing when it does not run.
void dashboard_stop();
// The status the dashboard serves from now on (engine thread); nothing when it does not run.
void dashboard_publish(std::shared_ptr<const std::string> status);

// A link or unlink asked for on the dashboard, read and checked where it came in; the
// engine's loop runs it as it runs talvexctl's.
struct dashboard_command {
    site_command command;
    uint64_t id = 0;  // the dashboard's, to match the reply
};
// What became of one, in talvexctl's words.
using dashboard_reply = command_reply;
// The engine's side, on its thread: the oldest command waiting; false when none does (or
// no dashboard runs). The dashboard wakes the engine's loop when it adds one.
bool dashboard_take_command(dashboard_command &out);
// The reply to a command taken; the dashboard's thread sends it on. Never waits.
void dashboard_command_done(const dashboard_command &c, const dashboard_reply &r);

// The page for a status JSON text, with the times in local time; with the control area
// (and its script) when the dashboard takes commands.
std::string dashboard_page(const std::string &status_json, bool control = false);
// The control area's script, served at /control.js.
const char *dashboard_script();
