// SPDX-License-Identifier: GPL-2.0-or-later
#include "links/access.h"

#include "core/access_list.h"
#include "core/log.h"
#include "core/log_limit.h"
#include "core/state.h"
#include "links/dongles.h"
#include "links/state.h"

bool stream_header_allowed(const unsigned char *my, const peer_addr &from, bool network) {
    const char *call = reinterpret_cast<const char *>(my);
    // Tested before the list, so a blank callsign from the network is refused whatever the list
    // says.
    if (network && call_is_blank(call, 8)) {
        log_line_limited(from, "Stream with a blank MY callsign from %s dropped\n", peer_text(from).c_str());
        return false;
    }
    // No address is passed, so the decision rests on the callsign.
    if (access_allows(call, 8, nullptr)) return true;
    log_line_limited(from, "Stream from my=%.8s at %s denied by the access list\n", call, peer_text(from).c_str());
    return false;
}

int dongles_recheck() {
    dongle_user_map &users = L().dongle_users;
    int removed = 0;
    // The loop header has no step: dongle_remove hands back the iterator to go on from, and
    // stepping again after a removal would skip a user.
    for (auto it = users.begin(); it != users.end();) {
        const dongle_user &in = *it->second;
        if (access_allows(in.call, sizeof in.call - 1, &in.addr)) {
            ++it;
            continue;
        }
        it = dongle_remove(it, dongle_end::denied);
        ++removed;
    }
    return removed;
}
