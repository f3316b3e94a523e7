// SPDX-License-Identifier: GPL-2.0-or-later
#include "watch.h"

namespace {

// Drives the address watch without ever waiting: the caller passes in the time and calls
// watch_run_due, watch_tick and watch_answer. Scripts, pauses and the first query are queued in
// w.steps, and watch_run_due works from the front until a pause is not over or a query has begun.
// watch_tick counts only while the queue is empty and no lookup is open, and begins a query at
// QUERY_SECONDS. watch_answer closes the lookup, compares the addresses and queues a restart on a
// change. Effects go through the hooks, each of which may be unset.
void report(Watch &w, WatchEvent e, const std::string &line) {
    if (w.hooks.report) w.hooks.report(e, line);
}

void push_script(Watch &w, const char *key, const std::string &path) {
    w.steps.push_back(WatchStep{WatchStep::Script, key, path, 0});
}

void push_pause(Watch &w, int ms) { w.steps.push_back(WatchStep{WatchStep::Pause, "", "", ms}); }

void begin_query(Watch &w) {
    // Set before the hook runs, because watch_answer drops an answer that arrives while no lookup
    // is open.
    w.querying = true;
    if (w.hooks.begin_query) w.hooks.begin_query();
}

void run_script(Watch &w, const WatchStep &s) {
    std::string why;
    // Without a hook the step counts as failed, with an empty reason.
    const bool ok = w.hooks.start_script ? w.hooks.start_script(s.path, &why) : false;
    if (ok)
        report(w, WatchEvent::Script, std::string("Started ") + s.key + " " + s.path);
    else
        report(w, WatchEvent::ScriptFailed,
               std::string("Cannot start ") + s.key + " " + s.path + ": " + why + "; step skipped");
}

bool address_known(const Watch &w) { return w.old_ipv4.known || w.old_ipv6.known; }

// A family whose query failed this time keeps what was known of it: a transient
// failure of one family is no change of its addresses, so no reason to restart.
FamilyAddresses current(const FamilyAddresses &answer, const FamilyAddresses &old) {
    return answer.known ? FamilyAddresses{true, answer.text, ""} : old;
}

// Both sides must be known, so a family learned for the first time is no change.
bool changed(const FamilyAddresses &old, const FamilyAddresses &now) {
    return old.known && now.known && old.text != now.text;
}

std::string failed_family_note(const char *type, const FamilyAddresses &answer, const FamilyAddresses &old) {
    if (answer.known) return "";
    return std::string("; the ") + type + " query failed: " + answer.error + ", " +
           (old.known ? "its addresses count as unchanged" : "none known yet");
}

}  // namespace

int short_pause_ms(const WatchSettings &s) { return s.PAUSE_SECONDS * 1000; }
// 2.25 times the short pause: 4500 ms against 2000 when PAUSE_SECONDS is 2.
int long_pause_ms(const WatchSettings &s) { return s.PAUSE_SECONDS * 2250; }

bool watch_busy(const Watch &w) { return w.querying || !w.steps.empty(); }

// Steps remain after watch_run_due only behind a pause that is not over, so pause_until then holds
// its end.
int64_t watch_due_ms(const Watch &w) { return w.steps.empty() ? -1 : w.pause_until; }

void watch_start(Watch &w, int64_t now_ms) {
    const WatchSettings &s = w.settings;
    report(w, WatchEvent::StartUp,
           "Watching " + s.WATCH_HOST + " through " + (s.RESOLVERS.empty() ? "the system's resolvers" : s.RESOLVERS) +
               ", a query every " + std::to_string(s.QUERY_SECONDS) + " seconds");
    push_script(w, "START_KORIMO", s.START_KORIMO);
    push_pause(w, short_pause_ms(s));
    push_script(w, "START_TALVEX", s.START_TALVEX);
    w.steps.push_back(WatchStep{WatchStep::Query, "", "", 0});
    watch_run_due(w, now_ms);
}

void watch_run_due(Watch &w, int64_t now_ms) {
    while (!w.steps.empty()) {
        // A copy, since pop_front destroys the element before run_script uses it.
        const WatchStep step = w.steps.front();
        if (step.kind == WatchStep::Pause) {
            // A negative value marks a pause not yet begun. Its end is counted from the call that
            // reaches it, so a late call delays the later steps instead of shortening their
            // pauses.
            if (w.pause_until < 0) w.pause_until = now_ms + step.ms;
            if (now_ms < w.pause_until) return;
            w.pause_until = -1;
            w.steps.pop_front();
        } else if (step.kind == WatchStep::Script) {
            w.steps.pop_front();
            run_script(w, step);
        } else {
            w.steps.pop_front();
            begin_query(w);
            return;
        }
    }
}

void watch_tick(Watch &w, int64_t now_ms) {
    // A running sequence or lookup holds the count, as the busy waits once did.
    if (watch_busy(w)) return;
    ++w.tick_count;
    report(w, WatchEvent::Tick, std::to_string(w.tick_count));
    if (w.tick_count < w.settings.QUERY_SECONDS) return;
    w.tick_count = 0;
    begin_query(w);
}

void watch_answer(Watch &w, const Lookup &result, int64_t now_ms) {
    if (!w.querying) return;
    w.querying = false;
    const std::string &host = w.settings.WATCH_HOST;
    if (!result.ok) {
        // A failed query is no change of address: keep old_ip and try again next time.
        w.new_ip.clear();
        report(w, WatchEvent::QueryFailed,
               "Query " + host + " failed: " + result.error + "; keeping " +
                   (address_known(w) ? w.old_ip : std::string("no address yet")));
        return;
    }
    // Must come before the stored addresses are overwritten, as must the notes below, which tell
    // whether a family was known earlier.
    const FamilyAddresses ipv4 = current(result.ipv4, w.old_ipv4), ipv6 = current(result.ipv6, w.old_ipv6);
    w.new_ip = address_text(ipv4, ipv6);
    report(w, WatchEvent::Query,
           "Query " + host + ": " + w.new_ip + failed_family_note("A", result.ipv4, w.old_ipv4) +
               failed_family_note("AAAA", result.ipv6, w.old_ipv6));
    const bool change = changed(w.old_ipv4, ipv4) || changed(w.old_ipv6, ipv6);
    // known can only turn from false to true here, because current() falls back to the stored
    // family.
    const bool learned = ipv4.known != w.old_ipv4.known || ipv6.known != w.old_ipv6.known;
    if (!change && !learned) return;

    const std::string previous = w.old_ip;
    w.old_ipv4 = ipv4;
    w.old_ipv6 = ipv6;
    // Stored before the scripts run, so the next answer is compared with the new address and one
    // change causes one restart.
    w.old_ip = w.new_ip;
    if (!change) {
        // The programs were started before these addresses were known; they run with them.
        report(w, WatchEvent::Adopted, "Address of " + host + ": " + w.old_ip);
        return;
    }
    w.last_change = w.hooks.time_of_day ? w.hooks.time_of_day() : std::string();
    report(w, WatchEvent::Change,
           "Address of " + host + " changed from " + previous + " to " + w.old_ip + " at " + w.last_change +
               ": restarting korimo and talvex");
    const WatchSettings &s = w.settings;
    // Both programs are stopped before either is started, with the long pause between the two
    // halves.
    push_script(w, "STOP_KORIMO", s.STOP_KORIMO);
    push_pause(w, short_pause_ms(s));
    push_script(w, "STOP_TALVEX", s.STOP_TALVEX);
    push_pause(w, long_pause_ms(s));
    push_script(w, "START_KORIMO", s.START_KORIMO);
    push_pause(w, short_pause_ms(s));
    push_script(w, "START_TALVEX", s.START_TALVEX);
    // Starts the first script within this call; the rest waits for later calls of watch_run_due.
    watch_run_due(w, now_ms);
}
