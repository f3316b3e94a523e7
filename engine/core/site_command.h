// SPDX-License-Identifier: GPL-2.0-or-later
// The site's commands as one value, whichever front end gives them: the air (the YOUR call
// "XRF001AL" heard on module A), talvexctl ("link A XRF001A") or the dashboard
// ({"module":"A","target":"XRF001A"}). Each front end's text is read into a site_command
// here, or with the word rules here; site/run_command runs it. Nothing here needs the engine:
// talvexctl reads its words with the same grammar as the engine's control socket.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/link_target.h"
#include "core/phrase_name.h"

enum class command_kind : unsigned char { none, link, unlink, info, echo, script, dongles, reload, access, status, record };

struct site_command {
    command_kind kind = command_kind::none;
    int module = -1;     // link, unlink, info, echo: the local module, 0 to 2
    link_target target;  // link: the system and its module
    bool allow = false;  // dongles: on
    char script = 0;     // script: the letter or digit naming exec_X.bat
    phrase_name phrase;  // record: the phrase the module's next administrator's transmission becomes
};
bool operator==(const site_command &a, const site_command &b);
inline bool operator!=(const site_command &a, const site_command &b) { return !(a == b); }

// A target's callsign without its padding: "XRF001".
std::string call_text(const link_target &t);
// "link B XRF001A", "unlink C", "dongles off": a command as the log and talvexctl write it.
std::string command_line(const site_command &c);

// --- the words every front end checks the same way ---

// "b" or "B" -> 1; -1 for anything but one module letter A, B or C in either case.
int parse_module_word(std::string_view w);
// "xrf001a" or "XRF001A": in either case, padded as the YOUR call pads a short callsign
// ("K1ABCB" is K1ABC, module B). False (out untouched) when it names no target.
bool parse_target_word(std::string_view w, link_target &out);

// A word of a command that cannot be taken, and which it was.
enum class word_fault : unsigned char { none, no_module, module, target, on_off, name };

// --- the air ---

// The command a YOUR call gives on the local module (0 to 2; -1: one the site has not),
// or kind none: "XRF001AL" link, "       U" unlink, "       I" info, "       E" echo,
// "      AX" script A, "      D1" / "      D0" dongles, "       F" reload, " NAME  R"
// record voice/NAME ("______AR" voice/A, "__HOURSR" voice/hours: a name of more than one
// character in lower case). Commands of a
// module need one. Who may give them, and through which gateway, is the air's to check.
site_command parse_your_call(const char ur[8], int module);

// --- talvexctl and the control socket ---

// How a request's words fall short of a command.
enum class request_fault : unsigned char { none, no_command, unknown_name, word_count, bad_word };

struct control_request {
    site_command command;  // kind none unless fault is none
    request_fault fault = request_fault::none;
    word_fault word = word_fault::none;  // bad_word: what was wrong with it
    std::string bad;                     // bad_word: the word as given
    const char *usage = "";              // once the name is known: "link MODULE TARGET"
};
// One request as words: "status", "link MODULE TARGET", "unlink MODULE", "reload",
// "dongles on|off", "access", "record MODULE NAME". Names are lower case; a module and a target in either.
control_request parse_control_words(const std::vector<std::string> &words);
// The same for a request line, its words split at blanks and tabs.
control_request parse_control_line(std::string_view line);
// "status, link MODULE TARGET, ... or access": every request's shape, for a refusal.
std::string control_requests();
