// SPDX-License-Identifier: GPL-2.0-or-later
// The gateway list file: callsign, host and port of every reachable system.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/proto.h"

// One system of the list, keyed by its callsign (upper case, padded with spaces to 8).
struct gateway_entry {
    std::string host;                     // a numeric address of either family, or a name the resolver looks up
    uint16_t port = 0;                    // 1 to 65535
    link_proto proto = link_proto::none;  // decided once, from the port (listed_protocol)
};

// The entry for a system at host and port, with the protocol that port means.
gateway_entry gateway_at(const std::string &host, uint16_t port);

// One entry as the list's text gives it.
struct gwys_line {
    std::string call;  // upper case, padded with spaces to 8
    std::string host;  // at most 64 characters, never "0.0.0.0" or "::"
    uint16_t port = 0;
};
// What the reading says of a line, in the file's order, each text with its "\n".
struct gwys_note {
    enum kind_t { comment, own, refused, added, too_long, byte_order_mark } kind;
    int line_no;
    std::string text;
    std::string why;  // for a line refused or too long, or the mark: the reason --check gives
};
struct gwys_result {
    std::vector<gwys_line> entries;  // in the file's order
    std::vector<gwys_note> notes;
    std::vector<int> refused;  // the lines refused, by number; 0 for each line too long
};
// The gateway list's text, read by the list's one rule; touches no state. owner8 (padded to
// 8, or null) is skipped as the site's own; a call listed_before says is held already
// (from another file) is refused.
gwys_result parse_gwys(std::string_view text, const std::string &path, const char *owner8,
                       const std::function<bool(const std::string &)> &listed_before = nullptr);
// The gateway list's file name, as the log names it ("gwys.txt"): GWYS without its folder.
const char *gwys_file_name();

// Adds the file's valid entries to gwy_list; false only when it cannot be opened. Each line
// refused is logged with the file, its number and why, counted in *refused_lines and, for
// --check, kept in *faults as a warning.
bool load_gwys(const char *path, int *refused_lines = nullptr, config_faults *faults = nullptr);
// Replaces gwy_list by the file's entries. A file that cannot be opened keeps the list
// loaded before (and the log says so); false then.
bool reload_gwys(const char *path);
// Once a second: reads GWYS again when the file changed (time, size, inode) since it was
// last read, and logs one line for it (the systems read, the lines refused). Nothing happens
// before the first load.
void gwys_watch();
