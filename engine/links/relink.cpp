// SPDX-License-Identifier: GPL-2.0-or-later
#include "links/relink.h"

#include <unistd.h>

#include <cstring>

#include "core/clock.h"
#include "core/config.h"
#include "core/link_target.h"
#include "core/log.h"
#include "core/state.h"
#include "links/link_record.h"
#include "links/link_request.h"

namespace {

const link_target &home_key(int idx) {
    const config &c = cfg();
    switch (idx) {
    case 0: return c.HOME_A;
    case 1: return c.HOME_B;
    default: return c.HOME_C;
    }
}

int index_of(const link_record &r) { return static_cast<int>(r.local_module - 'A'); }

// The last transmission on the module, or the start of its quiet when that is newer.
int64_t last_heard_ms(const links_state &l, int idx) {
    const int64_t quiet = l.modules[idx].home.quiet_since_ms, air = l.modules[idx].on_air.heard_ms;
    return air > quiet ? air : quiet;
}

bool at_home(const home_record &h, const link_record &r) {
    return std::strcmp(r.remote_call, h.call) == 0 && r.remote_module == h.module;
}

bool wants(const retry_record &w, const char *call, char module) {
    return w.wanted && std::strcmp(w.call, call) == 0 && w.module == module;
}

bool wants_home(const module_links &m) { return m.home.call[0] && wants(m.retry, m.home.call, m.home.module); }

void request_home(int idx) {
    const home_record &h = L().modules[idx].home;
    (void)request_link(static_cast<char>('A' + idx), h.call, h.module, asked_by(link_cause::home));
    // The way home changed, whatever became of the request.
    json_changed();
}

// A number in [0, n): xorshift, enough to keep sites that lost one reflector together
// from coming back to it in step.
uint32_t draw(uint32_t n) {
    uint32_t &x = L().retry_jitter;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return n ? x % n : 0;
}

// The next try of module idx's wanted link, after the pause drawn from its back-off; lost:
// the link was up (else a try, or a first request, did not make it).
void plan(int idx, bool lost) {
    retry_record &w = L().modules[idx].retry;
    const int span = w.pause_ms * RETRY_JITTER_PERCENT / 100;
    const int pause = w.pause_ms - static_cast<int>(draw(static_cast<uint32_t>(span) + 1));
    w.next_try_ms = clock_ms() + pause;
    w.pause_ms = w.pause_ms * 2 > RETRY_MAX_MS ? RETRY_MAX_MS : w.pause_ms * 2;
    wake_by(w.next_try_ms);
    log_line("Module %c %s [%s] %c, trying again in %d.%d seconds\n", 'A' + idx,
             lost ? "lost its link to" : "not linked to", w.call, w.module, pause / 1000, pause % 1000 / 100);
    site_event ev;
    ev.kind = event_kind::link;
    ev.link = link_action::retrying;
    ev.module = static_cast<char>('A' + idx);
    copy_call(ev.call, w.call);
    ev.remote_module = w.module;
    ev.next_try_wall_ms = static_cast<int64_t>(wall_at(w.next_try_ms)) * 1000;
    ev.tries = w.tries;
    copy_call(ev.caller, w.by.call);
    ev.reason = lost ? "lost" : "not_linked";
    record_event(ev);
    status_changed();  // the status file shows the module retrying
}

void try_again(int idx) {
    links_state &l = L();
    retry_record &w = l.modules[idx].retry;
    w.next_try_ms = 0;
    ++w.tries;
    const char m = static_cast<char>('A' + idx);
    log_line("Module %c linking to [%s] %c again, try %d\n", m, w.call, w.module, w.tries);
    const link_outcome o = request_link(m, w.call, w.module, w.by, link_try::again);
    // A request not taken (the list lost the system, the access list denies it ...) waits
    // for the next; one taken plans the next when it ends.
    if (o != link_outcome::requested && o != link_outcome::waiting && o != link_outcome::already_linked)
        plan(idx, false);
    json_changed();
}

}  // namespace

void relink_start(char startup_module) {
    links_state &l = L();
    const int64_t now = clock_ms();
    l.retry_jitter = static_cast<uint32_t>(now) ^ static_cast<uint32_t>(getpid()) << 16 ^ 0x9E3779B9u;
    if (l.retry_jitter == 0) l.retry_jitter = 1;
    for (int i = 0; i < 3; ++i) {
        home_record &h = l.modules[i].home;
        std::memset(&h, 0, sizeof h);
        h.quiet_since_ms = now;
        const link_target &t = home_key(i);
        if (t.empty()) continue;
        std::memcpy(h.call, t.call, sizeof h.call);
        h.module = t.module;
    }
    for (int i = 0; i < 3; ++i)
        if (l.modules[i].home.call[0] && startup_module != 'A' + i) request_home(i);
}

void relink_wanted(int idx, const char *call, char to_module, const link_asker &by) {
    retry_record &w = L().modules[idx].retry;
    w = retry_record{};
    w.wanted = true;
    std::snprintf(w.call, sizeof w.call, "%.8s", call);
    w.module = to_module;
    w.by = by;
    w.pause_ms = RETRY_FIRST_MS;
}

void relink_link_up(const link_record &r) {
    const int idx = index_of(r);
    if (idx < 0 || idx >= 3) return;
    retry_record &w = L().modules[idx].retry;
    if (!wants(w, r.remote_call, r.remote_module)) return;
    if (w.tries > 0) log_line("Module %c linked to [%s] %c again after %d tries\n", r.local_module, w.call, w.module, w.tries);
    w.was_up = true;
    w.tries = 0;
    w.next_try_ms = 0;
    w.pause_ms = RETRY_FIRST_MS;
}

void relink_taken_inbound(int idx) { L().modules[idx].retry = retry_record{}; }

bool relink_is_try(const link_record &r) {
    const int idx = index_of(r);
    if (idx < 0 || idx >= 3 || r.connected) return false;
    const retry_record &w = L().modules[idx].retry;
    return w.tries > 0 && wants(w, r.remote_call, r.remote_module);
}

void relink_link_ended(const link_record &r, link_end_reason why) {
    const int idx = index_of(r);
    if (idx < 0 || idx >= 3) return;
    retry_record &w = L().modules[idx].retry;
    if (!wants(w, r.remote_call, r.remote_module)) return;
    switch (why) {
    case link_end_reason::unlinked:
    case link_end_reason::going_home:
    case link_end_reason::cancelled:
    case link_end_reason::shutdown: w = retry_record{}; return;
    case link_end_reason::replaced: return;  // the new request says what is wanted
    default: break;
    }
    // A user's request that never came up ends with its failure, which the user hears; a
    // link that was made, and a home or start-up link, is wanted until someone unlinks it.
    const link_cause c = w.by.cause;
    if (!w.was_up && w.tries == 0 && c != link_cause::home && c != link_cause::startup) {
        w = retry_record{};
        return;
    }
    plan(idx, r.connected);
}

void relink_user_unlinked(int idx) {
    if (idx < 0 || idx >= 3) return;
    module_links &m = L().modules[idx];
    if (relink_retrying(idx)) status_changed();
    m.retry = retry_record{};
    home_record &h = m.home;
    if (!h.call[0]) return;
    h.user_unlinked = true;
    h.quiet_since_ms = clock_ms();
}

void relink_timers() {
    links_state &l = L();
    const int64_t now = clock_ms();
    for (int i = 0; i < 3; ++i) {
        retry_record &w = l.modules[i].retry;
        if (!w.wanted || w.next_try_ms == 0) continue;
        if (link_in_use(l.modules[i].link)) {
            // Something else took the module meanwhile (a request for another system plans nothing).
            w.next_try_ms = 0;
            continue;
        }
        if (now >= w.next_try_ms)
            try_again(i);
        else
            wake_by(w.next_try_ms);
    }
}

void relink_tick() {
    links_state &l = L();
    const int64_t now = clock_ms();
    const int quiet_s = cfg().RELINK_SECONDS;
    const int64_t quiet_ms = static_cast<int64_t>(quiet_s) * 1000;
    for (int i = 0; i < 3; ++i) {
        module_links &mod = l.modules[i];
        home_record &h = mod.home;
        if (!h.call[0]) continue;
        const char m = static_cast<char>('A' + i);
        link_record &r = mod.link;
        const bool quiet = now - last_heard_ms(l, i) >= quiet_ms;

        if (link_in_use(r)) {
            h.user_unlinked = false;
            // A link elsewhere, or a try of one, gives way to the home once the module is quiet.
            if (at_home(h, r) || !quiet || (!r.connected && !relink_is_try(r))) continue;
            log_line("Module %c quiet for %d seconds, returning from [%s] %c to home [%s] %c\n", m, quiet_s,
                     r.remote_call, r.remote_module, h.call, h.module);
            link_end(r, link_end_reason::going_home);
            request_home(i);
            continue;
        }

        if (h.user_unlinked) {
            if (!quiet) continue;
            h.user_unlinked = false;
            log_line("Module %c quiet for %d seconds since unlinked, returning to home [%s] %c\n", m, quiet_s, h.call,
                     h.module);
            request_home(i);
            continue;
        }

        if (mod.retry.wanted && !wants_home(mod) && quiet) {
            log_line("Module %c quiet for %d seconds, returning from [%s] %c to home [%s] %c\n", m, quiet_s,
                     mod.retry.call, mod.retry.module, h.call, h.module);
            mod.retry = retry_record{};
            request_home(i);
            continue;
        }
        if (!mod.retry.wanted) {
            // The home was never taken (not listed, denied ...): it is wanted all the same.
            relink_wanted(i, h.call, h.module, asked_by(link_cause::home));
            plan(i, false);
        }
    }
}

bool relink_retrying(int idx) {
    const module_links &m = L().modules[idx];
    const retry_record &w = m.retry;
    if (!w.wanted || (link_in_use(m.link) && m.link.connected)) return false;
    return w.next_try_ms != 0 || w.tries > 0;  // not a first request still out
}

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
