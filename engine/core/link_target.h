// SPDX-License-Identifier: GPL-2.0-or-later
// What a link command names: a system of the gateway list and its module. The air (the
// YOUR call "XRF001AL"), talvexctl ("link A XRF001A"), HOME_x ("XRF001A") and
// LINK_AT_STARTUP ("BXRF001A", the local module first) all write it the same way, and
// all of them read it here.
#pragma once

#include <cstddef>
#include <string>

// Whether the text has a local module in front of the system.
enum class target_form { remote, local_first };

struct link_target {
    char local_module = 0;  // 'A'..'C' in the local_first form; 0 in the other
    char call[9]{};         // the system's callsign padded with spaces to 8, as the gateway list keys it
    char module = 0;        // the remote module, 'A'..'C'; 0: no target
    bool empty() const { return module == 0; }
};

// Reads text[0..len): a callsign of 3 to 6 capital letters and digits, spaces after it up
// to six characters (as the YOUR call pads a short one), then the module A, B or C; in the
// local_first form a local module A, B or C before it. Null when taken (out set); else why
// not, in words (out untouched).
const char *parse_link_target(const char *text, size_t len, target_form form, link_target &out);
// The target as a link command writes it: "XRF001A", or "BXRF001A" with a local module; "" for none.
std::string link_target_text(const link_target &t);
