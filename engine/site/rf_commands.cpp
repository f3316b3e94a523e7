// SPDX-License-Identifier: GPL-2.0-or-later
#include "site/rf_commands.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "core/announce_request.h"
#include "core/config.h"
#include "core/frames.h"
#include "core/gwys.h"
#include "core/link_target.h"
#include "core/log.h"
#include "core/state.h"
#include "links/dongles.h"
#include "links/link_record.h"
#include "links/relink.h"
#include "site/echo.h"
#include "site/process.h"

namespace {

// The header fields a command looks at, taken out of the datagram once.
struct Header {
    char ur[8];
    char my[9];  // as received, NUL added for the log
    char module;
    int idx;
    std::string my_key;  // the 8 bytes exactly, for the callsign sets
};

bool in_set(const std::set<std::string> &s, const Header &h) { return s.count(h.my_key) != 0; }

bool is_letter_or_digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A link command: the YOUR call's first seven characters name the target ("XRF001AL"),
// sent through our own gateway on a module of ours.
bool link_conditions(const config &c, const unsigned char *dstr, const Header &h, link_target &target) {
    return std::memcmp(dstr + DSTR_RPT2, c.OWNER, 7) == 0 && dstr[DSTR_RPT2 + 7] == 'G' &&
           relayable_flags(dstr[DSTR_FLAGS]) && h.idx >= 0 &&
           !parse_link_target(h.ur, 7, target_form::remote, target);
}

void link_command(const Header &h, const link_target &target) {
    const config &c = cfg();
    if (c.ONLY_LINK_UNLINK && !in_set(c.link_unlink_user, h)) {
        log_line("link request denied, unauthorized rf user [%s]\n", h.my);
        return;
    }
    (void)command_link(h.idx, target.call, target.module, asked_by(link_cause::rf, h.my));
}

void unlink_command(const Header &h) {
    const config &c = cfg();
    if (c.ONLY_LINK_UNLINK && !in_set(c.link_unlink_user, h)) {
        log_line("unlink request denied, unauthorized rf user [%s]\n", h.my);
        return;
    }
    (void)command_unlink(h.idx, asked_by(link_cause::rf, h.my));
}

void state_command(const Header &h) {
    const link_record &r = link_of(h.idx);
    if (r.connected) {
        announce_linked(r);
        return;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%s NOT LINKED", cfg().OWNER);
    announce(h.module, announce_file::id, text);
}

void script_command(const Header &h) {
    const config &c = cfg();
    // Only ANNOUNCE_DIR and one letter or digit make up the script's path, so
    // nothing else from the air reaches the command interpreter.
    const char which = h.ur[6];
    if (!is_letter_or_digit(which)) return;
    // The command line is cut to 259 characters.
    char cmdline[sizeof c.ANNOUNCE_DIR + 32];
    snprintf(cmdline, sizeof cmdline, "/C \"%s\\exec_%c.bat\"", c.ANNOUNCE_DIR, which);
    cmdline[259] = '\0';
    int err = 0;
    if (start_process(c.SHELL_BIN, cmdline, &err))
        log_line("Executed %s\n", cmdline);
    else
        log_line("Failed to execute: %s: %s\n", cmdline, std::strerror(err));
}

}  // namespace

link_outcome command_link(int idx, const char *call, char to_module, const link_asker &by) {
    const link_outcome o = request_link(static_cast<char>('A' + idx), call, to_module, by);
    if (o == link_outcome::already_linked) announce_linked(link_of(idx), announce_file::already_linked);
    return o;
}

bool command_unlink(int idx, const link_asker &by) {
    relink_user_unlinked(idx);
    link_record &r = L().modules[idx].link;
    if (!link_in_use(r)) {
        announce(static_cast<char>('A' + idx), announce_file::already_unlinked, "UNLINKED");
        return false;
    }
    link_end(r, link_end_reason::unlinked, by);
    return true;
}

int command_dongles(bool allow) {
    const int removed = dongles_allow(allow);
    log_line("Dongle connections are now %s\n", allow ? "allowed" : "disallowed");
    return removed;
}

// An unreadable file keeps the list loaded before: a typo in the path or a half-done
// edit must not cut the site off from every system it knows.
bool command_reload_gateways() { return reload_gwys(cfg().GWYS); }

void rf_command(const unsigned char *dstr, int idx) {
    const config &c = cfg();
    Header h;
    std::memcpy(h.ur, dstr + DSTR_UR, 8);
    std::memcpy(h.my, dstr + DSTR_MY, 8);
    h.my[8] = '\0';
    h.my_key.assign(reinterpret_cast<const char *>(dstr + DSTR_MY), 8);
    h.module = static_cast<char>(dstr[DSTR_RPT1 + 7]);
    h.idx = idx >= 0 && idx <= 2 ? idx : -1;
    const char *u = h.ur;

    if (std::memcmp(u, "CQCQCQ", 6) == 0) return;
    if (std::memcmp(u, c.OWNER, 7) == 0) return;

    const bool blank0 = u[0] == ' ';
    const bool is_admin = in_set(c.admin, h);
    bool done = false;
    link_target target;
    switch (u[7]) {
    case 'L':
        if (link_conditions(c, dstr, h, target)) {
            link_command(h, target);
            done = true;
        }
        break;
    case 'U':
        if (blank0 && h.idx >= 0) {
            unlink_command(h);
            done = true;
        }
        break;
    case 'I':
        if (blank0 && h.idx >= 0) {
            state_command(h);
            done = true;
        }
        break;
    case 'E':
        if (c.ECHO && h.idx >= 0 && std::memcmp(u, "       E", 8) == 0) {
            echo_start(h.idx, dstr + DSTR_STREAMID, h.my);
            done = true;
        }
        break;
    case 'X':
        if (blank0 && is_admin) {
            script_command(h);
            done = true;
        }
        break;
    default:
        break;
    }
    if (done) return;

    if (u[6] == 'D' && blank0 && is_admin) {
        if (u[7] == '1')
            (void)command_dongles(true);
        else if (u[7] == '0')
            (void)command_dongles(false);
        return;
    }
    if (u[7] == 'F' && blank0 && is_admin) (void)command_reload_gateways();
}
