// SPDX-License-Identifier: GPL-2.0-or-later
// g2sim's commands for a site's voice set: list it and what it can compose, trim a
// recorded phrase, play one to the gateway stand-in, make placeholder phrases, and tell
// which phrases a stream talvex sent is made of.
#pragma once

#include <string>
#include <vector>

struct voice_tool_settings {
    std::string owner;
    std::string g2_ip;  // where the gateway (or g2sim listen) takes talvex's frames
    int g2_port = 0;
};

// Runs `g2sim dvtool SUB ARGS...` when SUB is one of these commands: its exit status; -1
// when SUB is none of them.
int dvtool_voice_command(const std::string &sub, const std::vector<std::string> &args, const voice_tool_settings &st);

// The usage lines of these commands.
extern const char DVTOOL_VOICE_USAGE[];
