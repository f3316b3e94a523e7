// SPDX-License-Identifier: GPL-2.0-or-later
// Announcements the handlers ask for, as typed records: the module, the file and the text
// to show. Queued here; the loop hands them to the site's player after each pass.
#pragma once

enum class announce_file { linked, already_linked, unlinked, already_unlinked, id, failed_linked };

struct announcement {
    char module;         // 'A' to 'C'
    announce_file file;
    char text[21];       // the slow-data text, 20 characters; empty: the file's own
    char call[9];        // the link target a voice set speaks; empty: none
    char call_module;
};

// The file's name in ANNOUNCE_DIR ("linked.dat").
const char *announce_file_name(announce_file f);
// An announcement of file on module; text (shown upper case, cut or padded with spaces to 20
// characters) replaces the file's own slow-data text unless it is null.
announcement announcement_of(char module, announce_file file, const char *text = nullptr);
// Queues announcement_of(module, file, text) for the loop.
void announce(char module, announce_file file, const char *text = nullptr);
// The same for an announcement that names a link target, module call_module of call.
void announce_target(char module, announce_file file, const char *text, const char *call, char call_module);
// The oldest announcement not yet played; false when none is waiting.
bool take_announcement(announcement &out);
