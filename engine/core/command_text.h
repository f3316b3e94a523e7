// SPDX-License-Identifier: GPL-2.0-or-later
// What running a site command came to, and the words talvexctl and the dashboard both
// show for it and for a command they could not read. The air shows nothing of these: its
// answers are the announcements and log lines of running the command.
#pragma once

#include <cstddef>
#include <string>

#include "core/site_command.h"

enum class command_result : unsigned char {
    done,  // info, echo, script: what they do is on the air and in the log
    // link
    requested,
    waiting,
    already_linked,
    conflict,
    unknown_system,
    no_ipv6,
    denied,
    refused,
    // unlink
    unlinked,
    not_linked,
    dongles_allowed,
    dongles_forbidden,
    reloaded,
    reload_failed,
    status,
    access,
    air_only,    // the echo, which records the stream after its header
    // record
    recording,       // armed: the module's next administrator's transmission is the take
    record_refused,  // detail: why
    no_command,  // kind none, or a module's command without its module: nothing ran
};

struct command_outcome {
    command_result result = command_result::done;
    site_command command;    // what was run
    char other_module = 0;   // conflict: the module linked to that target already; 0 when none was found
    link_target link;        // already_linked: the module's link; unlinked: the link it had
    size_t count = 0;        // dongles_forbidden: the users removed; reloaded, reload_failed: the systems listed
    std::string detail;      // reload_failed: the list's file; access: the rules in force; record_refused: why
};

// Whether it was taken, a word for the outcome ("requested", "unknown_system", ...) and
// the text talvexctl and the dashboard show.
struct command_reply {
    bool ok = false;
    std::string outcome;
    std::string text;
};
command_reply reply_of(const command_outcome &o);

// Why a word cannot be taken, as "invalid module D: A, B or C"; the word shown cut and escaped.
std::string word_fault_text(word_fault f, const std::string &word);
