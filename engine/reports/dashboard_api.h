// SPDX-License-Identifier: GPL-2.0-or-later
// The dashboard's commands: what a link, unlink or record request's body says, read into a site
// command by the word rules every front end shares, and the JSON of the answers. The HTTP
// around them is dashboard_http's.
#pragma once

#include <string>
#include <string_view>

#include "reports/dashboard.h"

// The largest body a command may have.
constexpr size_t DASHBOARD_BODY_MAX = 1024;

// The command in a body (JSON, or form fields as a browser's form sends them), or why it
// cannot be read.
struct command_reading {
    bool ok = false;
    dashboard_command command;
    std::string problem;  // when not ok, for the client
};
// kind is the request's: link (module, target), unlink (module) or record (module, name).
command_reading read_command(command_kind kind, std::string_view content_type, std::string_view body);

// Whether the token a request gave is the dashboard's, in a time that depends only on the
// dashboard's token, so the time of an answer tells nothing of how much was right.
bool same_token(std::string_view given, const std::string &want);

// An answer's body: {"ok":..., "outcome":"...", "text":"..."}.
std::string api_body(bool ok, const std::string &outcome, const std::string &text);

// "link B XRF001A", "unlink C": a command as the log shows it.
std::string command_text(const dashboard_command &c);
