// SPDX-License-Identifier: GPL-2.0-or-later
#include "core/events.h"

#include <cstring>

#include "core/clock.h"
#include "core/state.h"

// Holds the site's events in a queue in the engine's shared state and turns their enum values into
// the words reports use. Recording stamps an event and adds it at the back; taking removes from
// the front, so events come out in the order they went in. A full queue gives up its oldest entry,
// and a separate counter tells the reader how many were lost.
link_asker asked_by(link_cause cause, const char *call) {
    link_asker a;
    a.cause = cause;
    if (call) copy_call(a.call, call_cut(call).c_str());
    return a;
}

const char *cause_name(link_cause c) {
    switch (c) {
    case link_cause::rf: return "rf";
    case link_cause::startup: return "startup";
    case link_cause::home: return "home";
    case link_cause::control: return "control";
    case link_cause::remote: return "remote";
    case link_cause::dashboard: return "dashboard";
    case link_cause::none: break;
    }
    // Reached for none and for a value outside the enum, so the result is a printable string and
    // not null.
    return "";
}

const char *action_name(link_action a) {
    switch (a) {
    case link_action::linking: return "linking";
    case link_action::linked: return "linked";
    case link_action::unlinked: return "unlinked";
    case link_action::refused: return "refused";
    case link_action::failed: return "failed";
    case link_action::retrying: return "retrying";
    }
    return "";
}

const char *action_name(stream_action a) { return a == stream_action::start ? "start" : "end"; }

const char *action_name(user_action a) { return a == user_action::connected ? "connected" : "disconnected"; }

const char *source_name(stream_source s) {
    switch (s) {
    case stream_source::local: return "local";
    case stream_source::link: return "link";
    case stream_source::dongle: return "dongle";
    }
    return "";
}

void events_enable(bool on) {
    Engine &e = E();
    e.events_on = on;
    // Switching off discards what still waits, but leaves events_dropped as it is.
    if (!on) e.events.clear();
}

bool events_enabled() { return E().events_on; }

void record_event(site_event ev) {
    Engine &e = E();
    if (!e.events_on) return;
    // ev is a copy, so the stamp replaces its time without touching the caller's event.
    ev.wall_ms = wall_now_ms();
    if (e.events.size() >= EVENTS_MAX) {
        e.events.pop_front();
        ++e.events_dropped;
    }
    e.events.push_back(ev);
}

bool take_event(site_event &out) {
    Engine &e = E();
    if (e.events.empty()) return false;
    out = e.events.front();
    e.events.pop_front();
    return true;
}

unsigned long take_events_dropped() {
    Engine &e = E();
    const unsigned long n = e.events_dropped;
    e.events_dropped = 0;
    return n;
}

void copy_call(char (&out)[9], const char *in, size_t n) {
    if (n > 8) n = 8;
    // The text ends at a terminator or after n bytes, so a full 8-byte field needs no terminator
    // of its own. With len at most 8, the closing zero lands at out[8] at the latest.
    const size_t len = strnlen(in, n);
    std::memcpy(out, in, len);
    out[len] = '\0';
}
