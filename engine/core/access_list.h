// SPDX-License-Identifier: GPL-2.0-or-later
// The access list (ACCESS_LIST): who may use this site. One rule a line, "allow PATTERN" or
// "deny PATTERN"; a pattern is a callsign pattern or an address with an optional prefix
// length. The first rule that matches decides; nothing matches: allowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/peer.h"

struct access_rule {
    bool allow = false;
    bool is_address = false;
    std::string pattern;  // a callsign pattern, upper case: letters, digits, '*', '?'
    peer_addr net;        // an address rule's network (port 0)
    int prefix = 0;       // its length in bits
    int line_no = 0;
    std::string text;                // the rule as written, for talvexctl
    mutable unsigned long matches = 0;  // since the list was read
};

struct access_list {
    std::vector<access_rule> rules;
};

// Where a list cannot be taken: the first line that cannot be read and why.
struct access_fault {
    int line_no = 0;
    std::string reason;
};

// Reads the rules of a list's text; false at the first line that cannot be read (fault says
// which and why), out then holds nothing meant.
bool access_parse(const std::string &text, access_list &out, access_fault &fault);

// A callsign pattern ('*' any run, '?' one character) against a callsign's first word;
// case does not count. call may be a fixed 8-character field without a terminator.
bool access_call_matches(const std::string &pattern, const char *call, size_t call_len);
// The address (of either family) inside the network net/prefix of the same family.
bool access_addr_matches(const peer_addr &net, int prefix, const peer_addr &addr);

// The rule that decides for a sender with that callsign (nullptr: none known) and that
// address (nullptr: none known), counted as matched; nullptr when no rule matches.
const access_rule *access_decide(const access_list &list, const char *call, size_t call_len, const peer_addr *addr);

// The list in force: the one read at start or at the last good reload (empty: none).
// True when the site lets them in.
bool access_allows(const char *call, size_t call_len, const peer_addr *addr);
inline bool access_allows_call(const char *call) { return access_allows(call, 8, nullptr); }
inline bool access_allows_addr(const peer_addr &addr) { return access_allows(nullptr, 0, &addr); }
// Whether a callsign field is blank: spaces and NULs only.
bool call_is_blank(const char *call, size_t len);

// Reads ACCESS_LIST at start (nothing to do when the key is not set); false, logged with the
// line number and reason, when it cannot be taken: the configuration is then refused.
bool access_load(const char *path);
// Once a second: reads the file again when it changed. A fault keeps the whole list in force
// and says why. True when a new list was taken (callers then recheck who is connected).
bool access_watch();
// The rules in force with their match counts, one a line; a line saying so when there are none.
std::string access_report();
