#include "links/relink.h"

#include <cstring>

#include "core/log.h"
#include "core/state.h"
#include "links/link_control.h"
#include "links/link_request.h"

namespace {

const char *home_key(Engine &e, int idx) {
    switch (idx) {
    case 0: return e.HOME_A;
    case 1: return e.HOME_B;
    default: return e.HOME_C;
    }
}

// The last transmission on the module, or the start of its quiet when that is newer.
time_t last_heard(const Engine &e, int idx) {
    const time_t quiet = e.home[idx].quiet_since, air = e.on_air[idx].heard;
    return air > quiet ? air : quiet;
}

bool at_home(const home_record &h, const link_record &r) {
    return std::strcmp(r.remote_call, h.call) == 0 && r.remote_module == h.module;
}

void request_home(int idx) {
    Engine &e = E();
    const home_record &h = e.home[idx];
    request_link(static_cast<char>('A' + idx), h.call, h.module);
    // A request waiting for its answer is a change the status shows.
    json_changed();
}

}  // namespace

void relink_start(char startup_module) {
    Engine &e = E();
    const time_t now = clock_now();
    for (int i = 0; i < 3; ++i) {
        home_record &h = e.home[i];
        std::memset(&h, 0, sizeof h);
        h.pause = RELINK_FIRST_PAUSE;
        h.quiet_since = now;
        const char *v = home_key(e, i);
        if (std::strlen(v) != 7) continue;
        std::memcpy(h.call, v, 6);
        h.call[6] = h.call[7] = ' ';
        h.call[8] = '\0';
        h.module = v[6];
    }
    for (int i = 0; i < 3; ++i)
        if (e.home[i].call[0] && startup_module != 'A' + i) request_home(i);
}

void relink_user_unlinked(int idx) {
    if (idx < 0 || idx >= 3) return;
    home_record &h = E().home[idx];
    if (!h.call[0]) return;
    h.user_unlinked = true;
    h.next_try = 0;
    h.quiet_since = clock_now();
}

void relink_tick() {
    Engine &e = E();
    const time_t now = clock_now();
    for (int i = 0; i < 3; ++i) {
        home_record &h = e.home[i];
        if (!h.call[0]) continue;
        const char m = static_cast<char>('A' + i);
        link_record &r = e.to_remote_g2[i];

        if (link_in_use(r)) {
            h.user_unlinked = false;
            h.next_try = 0;
            if (!r.connected) continue;  // a request out, or a connection being made: wait for it
            h.pause = RELINK_FIRST_PAUSE;
            if (at_home(h, r) || now - last_heard(e, i) < e.RELINK_SECONDS) continue;
            traceit("Module %c quiet for %d seconds, returning from [%s] %c to home [%s] %c\n", m, e.RELINK_SECONDS,
                    r.remote_call, r.remote_module, h.call, h.module);
            unlink_module(i);
            request_home(i);
            continue;
        }

        if (h.user_unlinked) {
            if (now - last_heard(e, i) < e.RELINK_SECONDS) continue;
            h.user_unlinked = false;
            traceit("Module %c quiet for %d seconds since unlinked, returning to home [%s] %c\n", m, e.RELINK_SECONDS,
                    h.call, h.module);
            request_home(i);
            continue;
        }

        if (h.next_try == 0) {
            // One request at a time: the next is planned only once the record is free again.
            h.next_try = now + h.pause;
            traceit("Module %c not linked to home [%s] %c, trying again in %d seconds\n", m, h.call, h.module, h.pause);
            h.pause = h.pause * 2 > RELINK_MAX_PAUSE ? RELINK_MAX_PAUSE : h.pause * 2;
            json_changed();
            continue;
        }
        if (now < h.next_try) continue;
        h.next_try = 0;
        traceit("Module %c linking to home [%s] %c again\n", m, h.call, h.module);
        request_home(i);
    }
}

const char *relink_state(int idx) {
    const Engine &e = E();
    const home_record &h = e.home[idx];
    if (!h.call[0]) return "none";
    const link_record &r = e.to_remote_g2[idx];
    if (link_in_use(r)) {
        if (!r.connected) return "waiting";
        return at_home(h, r) ? "home" : "elsewhere";
    }
    if (h.user_unlinked) return "unlinked by user";
    return "retrying";
}
