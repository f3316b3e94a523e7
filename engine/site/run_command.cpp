// SPDX-License-Identifier: GPL-2.0-or-later
#include "site/run_command.h"

#include <cstdio>
#include <cstring>

#include "core/access_list.h"
#include "core/announce_request.h"
#include "core/config.h"
#include "core/gwys.h"
#include "core/log.h"
#include "core/state.h"
#include "links/dongles.h"
#include "links/link_record.h"
#include "links/link_request.h"
#include "links/relink.h"
#include "site/echo.h"
#include "site/process.h"
#include "site/voice_record.h"

namespace {

// Copies the target out of the record, so the answer stays right after the link ends or changes.
link_target target_of(const link_record &r) {
    link_target t;
    std::memcpy(t.call, r.remote_call, sizeof t.call);
    t.module = r.remote_module;
    return t;
}

// Has no default, so a compiler can warn about an outcome added later; until it is listed, it
// counts as refused.
command_result result_of(link_outcome o) {
    switch (o) {
    case link_outcome::requested: return command_result::requested;
    case link_outcome::waiting: return command_result::waiting;
    case link_outcome::already_linked: return command_result::already_linked;
    case link_outcome::conflict: return command_result::conflict;
    case link_outcome::unknown_system: return command_result::unknown_system;
    case link_outcome::no_ipv6: return command_result::no_ipv6;
    case link_outcome::denied: return command_result::denied;
    case link_outcome::refused: break;
    }
    return command_result::refused;
}

// A module that is linked already announces its link.
void run_link(command_outcome &o, const command_origin &from) {
    const site_command &c = o.command;
    // The row for link has needs_module set, so c.module is 0 to 2 here.
    const char local = static_cast<char>('A' + c.module);
    o.result = result_of(request_link(local, c.target.call, c.target.module, from.by));
    if (o.result == command_result::already_linked) {
        announce_linked(link_of(c.module), announce_file::already_linked);
        o.link = target_of(link_of(c.module));
    }
    // Finds which other module holds the target: if B already uses the system and module that A
    // asks for, other_module becomes 'B'. The first match is kept.
    if (o.result == command_result::conflict)
        for (const link_record &r : all_links())
            if (!o.other_module && r.local_module != local && link_in_use(r) && std::strcmp(r.remote_call, c.target.call) == 0 &&
                r.remote_module == c.target.module)
                o.other_module = r.local_module;
}

// The user's unlink also stops the way home; a module with no link announces so.
void run_unlink(command_outcome &o, const command_origin &from) {
    const int idx = o.command.module;
    // Comes before the link test, so an unlink also reaches the relinking of a module that has no
    // link at the moment.
    relink_user_unlinked(idx);
    link_record &r = L().modules[idx].link;
    if (!link_in_use(r)) {
        announce(static_cast<char>('A' + idx), announce_file::already_unlinked, "UNLINKED");
        o.result = command_result::not_linked;
        return;
    }
    // Saved before link_end, which may change the record it is read from.
    o.link = target_of(r);
    link_end(r, link_end_reason::unlinked, from.by);
    o.result = command_result::unlinked;
}

// Only a connected link is announced as one: a link still being tried is announced as NOT LINKED,
// while queue_ack's text shows it as TRYING. The result is left at its default.
void run_info(command_outcome &o, const command_origin &) {
    const link_record &r = link_of(o.command.module);
    if (r.connected) {
        announce_linked(r);
        return;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%s NOT LINKED", cfg().OWNER);
    announce(static_cast<char>('A' + o.command.module), announce_file::id, text);
}

// Records the very stream that carried the command, so an origin without a stream cannot be served
// and gets air_only.
void run_echo(command_outcome &o, const command_origin &from) {
    if (!from.stream_id) {
        o.result = command_result::air_only;
        return;
    }
    echo_start(o.command.module, from.stream_id, from.my ? from.my : "");
}

// Only ANNOUNCE_DIR and one letter or digit make up the script's path, so nothing else of
// the command reaches the command interpreter.
void run_script(command_outcome &o, const command_origin &) {
    const config &c = cfg();
    const char which = o.command.script;
    // Plain ranges do not depend on the locale, as isalnum would. Any other character ends the
    // command with the result left at its default.
    const bool letter_or_digit = (which >= 'A' && which <= 'Z') || (which >= 'a' && which <= 'z') ||
                                 (which >= '0' && which <= '9');
    if (!letter_or_digit) return;
    // The command line is cut to 259 characters.
    char cmdline[sizeof c.ANNOUNCE_DIR + 32];
    // The quotes keep a directory with blanks in one word when start_process splits the line.
    snprintf(cmdline, sizeof cmdline, "/C \"%s\\exec_%c.bat\"", c.ANNOUNCE_DIR, which);
    cmdline[259] = '\0';
    int err = 0;
    // Success means only that the interpreter was started; nobody waits for the script, so its own
    // result is not known here.
    if (start_process(c.SHELL_BIN, cmdline, &err))
        log_line("Executed %s\n", cmdline);
    else
        log_line("Failed to execute: %s: %s\n", cmdline, std::strerror(err));
}

void run_dongles(command_outcome &o, const command_origin &) {
    const bool allow = o.command.allow;
    const int removed = dongles_allow(allow);
    log_line("Dongle connections are now %s\n", allow ? "allowed" : "disallowed");
    o.result = allow ? command_result::dongles_allowed : command_result::dongles_forbidden;
    // A negative number would turn into a huge size_t, so it is reported as 0.
    o.count = removed > 0 ? static_cast<size_t>(removed) : 0;
}

// An unreadable file keeps the list loaded before: a typo in the path or a half-done edit
// must not cut the site off from every system it knows.
void run_reload(command_outcome &o, const command_origin &) {
    const bool ok = reload_gwys(cfg().GWYS);
    o.result = ok ? command_result::reloaded : command_result::reload_failed;
    // Read after the reload, so on failure it counts the list that was kept.
    o.count = E().gwy_list.size();
    if (!ok) o.detail = cfg().GWYS;
}

void run_access(command_outcome &o, const command_origin &) {
    o.result = command_result::access;
    o.detail = access_report();
}

// The status document is the top's to write: reports are called from the top only.
void run_status(command_outcome &o, const command_origin &) { o.result = command_result::status; }

// Arms the module: its next transmission by an administrator becomes the phrase.
void run_record(command_outcome &o, const command_origin &from) {
    // A null answer means the module is armed; otherwise the text is the reason for the refusal
    // and becomes the detail.
    if (const char *why = recording_arm(o.command.module, o.command.phrase, from.stream_id)) {
        o.result = command_result::record_refused;
        o.detail = why;
        return;
    }
    o.result = command_result::recording;
}

// Ties a command kind to its runner. needs_module protects the runners that index the modules or
// make a letter from the number, as they do not check the range themselves.
struct command_runner {
    command_kind kind;
    bool needs_module;
    void (*run)(command_outcome &, const command_origin &);
};
const command_runner RUNNERS[] = {
    {command_kind::link, true, run_link},       {command_kind::unlink, true, run_unlink},
    {command_kind::info, true, run_info},       {command_kind::echo, true, run_echo},
    {command_kind::script, false, run_script},  {command_kind::dongles, false, run_dongles},
    {command_kind::reload, false, run_reload},  {command_kind::access, false, run_access},
    {command_kind::status, false, run_status},  {command_kind::record, true, run_record},
};

}  // namespace

// Finds the row for c.kind and lets its runner fill in o. A kind without a row, and a module
// outside 0 to 2 where one is needed, both end as no_command. Who may give the command is for the
// caller to decide first, as rf_command does with air_allows.
command_outcome run_command(const site_command &c, const command_origin &from) {
    command_outcome o;
    o.command = c;
    for (const command_runner &r : RUNNERS) {
        if (r.kind != c.kind) continue;
        if (r.needs_module && (c.module < 0 || c.module > 2)) break;
        r.run(o, from);
        return o;
    }
    o.result = command_result::no_command;
    return o;
}
