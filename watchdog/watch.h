// SPDX-License-Identifier: GPL-2.0-or-later
// The watch: a tick once a second, a query every QUERY_SECONDS ticks, and the
// restart sequence when the addresses change. No window code; the programs
// drive it with the time and hand it the answers of their lookups.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "resolve_host.h"
#include "settings.h"

enum class WatchEvent {
    StartUp,       // the watch begins
    Tick,          // tick_count changed
    Query,         // a query answered: new_ip holds the address text
    QueryFailed,   // a query failed: new_ip is empty, old_ip kept
    Adopted,       // old_ip set from the first answer of a family, nothing restarted
    Change,        // old_ip and the time of change updated; the restart sequence follows
    Script,        // a script started
    ScriptFailed,  // a script could not be started; the sequence goes on
};

struct WatchHooks {
    // Starts a lookup of the watched host; its result comes back through watch_answer.
    std::function<void()> begin_query;
    std::function<bool(const std::string &path, std::string *why)> start_script;
    // The time of day as shown for the last change.
    std::function<std::string()> time_of_day;
    // One call per event, with a line that says what happened.
    std::function<void(WatchEvent, const std::string &line)> report;
};

struct WatchStep {
    enum Kind { Script, Pause, Query } kind;
    const char *key;   // Script: the setting naming the file
    std::string path;  // Script
    int ms;            // Pause
};

struct Watch {
    WatchSettings settings;
    WatchHooks hooks;
    std::string new_ip;  // address text of the last query (both families); empty when it failed
    std::string old_ip;  // the address text the programs were last started with
    // Per family, the addresses the programs were last started with; a family whose
    // query has never answered is not known yet.
    FamilyAddresses old_ipv4, old_ipv6;
    std::string last_change;  // time of day of the last change
    int16_t tick_count = 0;
    bool querying = false;
    std::deque<WatchStep> steps;  // the running sequence
    int64_t pause_until = -1;
};

// Short pause between scripts; the pause after stopping talvex is 9/4 of it, as
// the 30000-pass counting loop was to the 20000-pass ones.
int short_pause_ms(const WatchSettings &s);
int long_pause_ms(const WatchSettings &s);

// Start-up: start korimo, pause, start talvex, then the first query.
void watch_start(Watch &w, int64_t now_ms);
// The one-second timer. Ignored while a sequence or a query runs.
void watch_tick(Watch &w, int64_t now_ms);
// The result of the lookup begun by begin_query.
void watch_answer(Watch &w, const Lookup &result, int64_t now_ms);
// Runs the steps of the sequence whose pause has ended.
void watch_run_due(Watch &w, int64_t now_ms);
// When the running pause ends; -1 when none runs.
int64_t watch_due_ms(const Watch &w);
bool watch_busy(const Watch &w);
