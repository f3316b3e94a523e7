// SPDX-License-Identifier: GPL-2.0-or-later
#include "links/relink.h"

#include <cstring>

#include "core/clock.h"
#include "core/config.h"
#include "core/link_target.h"
#include "core/log.h"
#include "core/state.h"
#include "links/link_record.h"
#include "links/link_request.h"

namespace {

// Any index but 0 and 1 gives HOME_C, so callers must keep idx within 0 to 2.
const link_target &home_key(int idx) {
    const config &c = cfg();
    switch (idx) {
    case 0: return c.HOME_A;
    case 1: return c.HOME_B;
    default: return c.HOME_C;
    }
}

// The last transmission on the module, or the start of its quiet when that is newer.
int64_t last_heard_ms(const links_state &l, int idx) {
    // The quiet's start counts too, so a module that has heard nothing since start-up or a user's
    // unlink still waits the full time.
    const int64_t quiet = l.modules[idx].home.quiet_since_ms, air = l.modules[idx].on_air.heard_ms;
    return air > quiet ? air : quiet;
}

bool at_home(const home_record &h, const link_record &r) {
    return std::strcmp(r.remote_call, h.call) == 0 && r.remote_module == h.module;
}

// Needs a home on module idx. The result can be ignored because a request that fails leaves the
// record free, and relink_tick then plans another try.
void request_home(int idx) {
    const home_record &h = L().modules[idx].home;
    (void)request_link(static_cast<char>('A' + idx), h.call, h.module, asked_by(link_cause::home));
    // The way home changed, whatever became of the request.
    json_changed();
}

}  // namespace

void relink_start(char startup_module) {
    links_state &l = L();
    const int64_t now = clock_ms();
    for (int i = 0; i < 3; ++i) {
        home_record &h = l.modules[i].home;
        std::memset(&h, 0, sizeof h);
        h.pause = RELINK_FIRST_PAUSE;
        h.quiet_since_ms = now;
        const link_target &t = home_key(i);
        if (t.empty()) continue;
        // Copies the whole width of h.call, so the target's call field must be at least as long.
        std::memcpy(h.call, t.call, sizeof h.call);
        h.module = t.module;
    }
    // Requests start only after all three home records are filled. With startup_module 'B', homes
    // on A and C are requested; with 0, every home is.
    for (int i = 0; i < 3; ++i)
        if (l.modules[i].home.call[0] && startup_module != 'A' + i) request_home(i);
}

void relink_user_unlinked(int idx) {
    if (idx < 0 || idx >= 3) return;
    home_record &h = L().modules[idx].home;
    if (!h.call[0]) return;
    h.user_unlinked = true;
    // Drops a try already planned; from here only a full quiet period leads home.
    h.next_try_ms = 0;
    h.quiet_since_ms = clock_ms();
}

// For each module with a home, takes one step per call: leave a link in use alone or end it for
// home, wait out a user's unlink, plan a try, or make the planned one.
void relink_tick() {
    links_state &l = L();
    const int64_t now = clock_ms();
    const int quiet_s = cfg().RELINK_SECONDS;
    const int64_t quiet_ms = static_cast<int64_t>(quiet_s) * 1000;
    for (int i = 0; i < 3; ++i) {
        home_record &h = l.modules[i].home;
        if (!h.call[0]) continue;
        const char m = static_cast<char>('A' + i);
        link_record &r = l.modules[i].link;

        if (link_in_use(r)) {
            // A record in use again, whoever asked for it, cancels both the user's unlink and any
            // planned try.
            h.user_unlinked = false;
            h.next_try_ms = 0;
            if (!r.connected) continue;  // a request out, or a connection being made: wait for it
            // The back-off is reset only by a link that came up; requests that never connect keep
            // lengthening it.
            h.pause = RELINK_FIRST_PAUSE;
            if (at_home(h, r) || now - last_heard_ms(l, i) < quiet_ms) continue;
            log_line("Module %c quiet for %d seconds, returning from [%s] %c to home [%s] %c\n", m, quiet_s,
                    r.remote_call, r.remote_module, h.call, h.module);
            // The old link has to end before home is requested, since the module has one link
            // record; the log line above reads its remote before that.
            link_end(r, link_end_reason::going_home);
            request_home(i);
            continue;
        }

        if (h.user_unlinked) {
            if (now - last_heard_ms(l, i) < quiet_ms) continue;
            h.user_unlinked = false;
            log_line("Module %c quiet for %d seconds since unlinked, returning to home [%s] %c\n", m, quiet_s, h.call,
                    h.module);
            request_home(i);
            continue;
        }

        // Zero means no try is planned. This pass only sets the time, and a later one sends the
        // request.
        if (h.next_try_ms == 0) {
            // One request at a time: the next is planned only once the record is free again.
            h.next_try_ms = now + static_cast<int64_t>(h.pause) * 1000;
            log_line("Module %c not linked to home [%s] %c, trying again in %d seconds\n", m, h.call, h.module, h.pause);
            // The pause just used doubles for the next failure: from p it runs p, 2p, 4p, and so
            // on, held at RELINK_MAX_PAUSE.
            h.pause = h.pause * 2 > RELINK_MAX_PAUSE ? RELINK_MAX_PAUSE : h.pause * 2;
            json_changed();
            continue;
        }
        if (now < h.next_try_ms) continue;
        // Cleared before the request, so if that fails, the next pass with the record free plans a
        // new try with the longer pause.
        h.next_try_ms = 0;
        log_line("Module %c linking to home [%s] %c again\n", m, h.call, h.module);
        request_home(i);
    }
}

// Tests in the same order as relink_tick, so the text matches the step that applies there. idx is
// not checked and must be 0 to 2. "waiting" covers an unanswered request to any system, not just
// home.
const char *relink_state(int idx) {
    const links_state &l = L();
    const home_record &h = l.modules[idx].home;
    if (!h.call[0]) return "none";
    const link_record &r = l.modules[idx].link;
    if (link_in_use(r)) {
        if (!r.connected) return "waiting";
        return at_home(h, r) ? "home" : "elsewhere";
    }
    if (h.user_unlinked) return "unlinked by user";
    return "retrying";
}
