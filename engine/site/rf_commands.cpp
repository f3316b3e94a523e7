// SPDX-License-Identifier: GPL-2.0-or-later
#include "site/rf_commands.h"

#include <cstring>
#include <string>

#include "core/config.h"
#include "core/frames.h"
#include "core/log.h"
#include "core/site_command.h"
#include "site/run_command.h"

namespace {

// The header fields the air's rules look at, taken out of the datagram once.
struct Header {
    char ur[8];
    char my[9];  // as received, NUL added for the log
    int idx;
    std::string my_key;  // the 8 bytes exactly, for the callsign sets
};

bool in_set(const std::set<std::string> &s, const Header &h) { return s.count(h.my_key) != 0; }

// With ONLY_LINK_UNLINK only the listed users link and unlink; anyone else is logged.
bool may_link_or_unlink(const Header &h, const char *what) {
    const config &c = cfg();
    if (!c.ONLY_LINK_UNLINK || in_set(c.link_unlink_user, h)) return true;
    log_line("%s request denied, unauthorized rf user [%s]\n", what, h.my);
    return false;
}

// Whether the air lets this header give the command: a link goes through our own gateway
// with flags that may be relayed; scripts, dongles, the gateway list and recordings are for admins.
bool air_allows(const site_command &cmd, const unsigned char *dstr, const Header &h) {
    const config &c = cfg();
    switch (cmd.kind) {
    case command_kind::link:
        return std::memcmp(dstr + DSTR_RPT2, c.OWNER, 7) == 0 && dstr[DSTR_RPT2 + 7] == 'G' &&
               relayable_flags(dstr[DSTR_FLAGS]) && may_link_or_unlink(h, "link");
    case command_kind::unlink: return may_link_or_unlink(h, "unlink");
    case command_kind::info: return true;
    case command_kind::echo: return c.ECHO;
    case command_kind::script:
    case command_kind::dongles:
    case command_kind::reload:
    case command_kind::record: return in_set(c.admin, h);
    default: return false;
    }
}

}  // namespace

void rf_command(const unsigned char *dstr, int idx) {
    Header h;
    std::memcpy(h.ur, dstr + DSTR_UR, 8);
    std::memcpy(h.my, dstr + DSTR_MY, 8);
    h.my[8] = '\0';
    h.my_key.assign(reinterpret_cast<const char *>(dstr + DSTR_MY), 8);
    h.idx = idx >= 0 && idx <= 2 ? idx : -1;

    // A call to our own gateway is routing, not a command.
    if (std::memcmp(h.ur, cfg().OWNER, 7) == 0) return;
    const site_command cmd = parse_your_call(h.ur, h.idx);
    if (!air_allows(cmd, dstr, h)) return;
    (void)run_command(cmd, {asked_by(link_cause::rf, h.my), dstr + DSTR_STREAMID, h.my});
}
