// SPDX-License-Identifier: GPL-2.0-or-later
// The machine-readable status: links, homes, dongle users, last heard and the streams on
// the air, as JSON. Written to STATUS_JSON (whole, through a temporary file and a rename)
// and published to the dashboard and the window.
#pragma once

#include <memory>
#include <string>

// The status as the JSON document STATUS_JSON holds, built from the engine state now
// (engine thread only).
std::string status_json_text();
// Something the status shows has changed: write, publish, tell the listener.
void status_json_changed();
// Once a second: catches changes no hook announced, and rewrites at least every
// STATUS_JSON_REFRESH seconds while a stream is on the air (then only on those rewrites).
void status_json_tick();
// The last published status (engine thread; the dashboard serves a copy of its own); never null.
std::shared_ptr<const std::string> status_json_published();
// The last published status whose content changed, leaving "updated" aside (engine thread);
// null before the first.
std::shared_ptr<const std::string> status_json_last_change();
// Whether a dashboard reads the published status (engine thread); turning it on publishes at once.
void status_json_served(bool on);
// Whether a broker gets the published status (engine thread); turning it on publishes at once.
void status_json_for_broker(bool on);

// Callsigns and names from outside as the reports show them: printable ASCII only (any
// other byte as '?'), up to n bytes or a NUL, trailing spaces cut.
std::string report_text(const char *s, size_t n);

// The window's state lines: one per module and the number of dongle users.
std::string status_lines();
// Called on the engine thread with new state lines whenever they change; set before the
// engine starts.
using status_listener_fn = void (*)(const std::string &lines);
void set_status_listener(status_listener_fn fn);

constexpr int STATUS_JSON_REFRESH = 2;
