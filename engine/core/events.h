// SPDX-License-Identifier: GPL-2.0-or-later
// What happened on the site, as typed records for the reports that publish it: links made
// and ended, streams on the air and dongle users coming and going. The links and the site
// side record them where it happens; the loop hands them on once a pass. Nothing is kept
// while no report wants them (events_enable).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/peer.h"
#include "core/proto.h"

// Who asked for a link or for its end.
enum class link_cause : uint8_t { none, rf, startup, home, control, remote, dashboard };
struct link_asker {
    link_cause cause = link_cause::none;
    char call[9] = {};  // the callsign that asked, where there is one
};
// With a callsign of up to 8 characters (trailing blanks cut).
link_asker asked_by(link_cause cause, const char *call = nullptr);
// "rf", "startup", ...; "" for none.
const char *cause_name(link_cause c);

enum class event_kind : uint8_t { link, stream, user };
enum class link_action : uint8_t { linking, linked, unlinked, refused, failed, retrying };
enum class stream_action : uint8_t { start, end };
enum class stream_source : uint8_t { local, link, dongle };
enum class user_action : uint8_t { connected, disconnected };

const char *action_name(link_action a);
const char *action_name(stream_action a);
const char *action_name(user_action a);
const char *source_name(stream_source s);

// One event; the fields its kind does not use stay empty. Text fields are as received
// (space padded, not yet cleaned): whoever shows them cleans them.
struct site_event {
    event_kind kind = event_kind::link;
    link_action link = link_action::linking;
    stream_action stream = stream_action::start;
    user_action user = user_action::connected;
    int64_t wall_ms = 0;       // when, on the wall clock, stamped by record_event
    const char *reason = "";   // a fixed word: "rf", "timeout", "shutdown", ...
    char module = ' ';         // the local module; ' ' for users
    char call[9] = {};         // link: the target system; user: the user; stream: MY
    char remote_module = ' ';  // link: the target's module
    link_proto proto = link_proto::none;
    peer_addr peer;            // nobody while a host's address is not known
    char caller[9] = {};       // link: the callsign that asked
    int64_t next_try_wall_ms = 0;  // link retrying: when the next try goes out, on the wall clock
    int tries = 0;                 // link retrying: tries made since the link was lost
    stream_source source = stream_source::local;
    char sfx[5] = {};
    char ur[9] = {};
    char rpt1[9] = {};
    char rpt2[9] = {};
    int64_t duration_ms = 0;  // stream end
    uint32_t frames = 0;      // stream end: voice frames seen
};

// Events waiting for the loop, at most this many: beyond it the oldest go (and are counted).
constexpr size_t EVENTS_MAX = 256;

// Whether events are kept at all (a report that publishes them turns it on).
void events_enable(bool on);
bool events_enabled();
// Stamps and queues the event; nothing while events are off.
void record_event(site_event ev);
// The oldest event not yet taken; false when none waits.
bool take_event(site_event &out);
// Events dropped for want of room since the last call.
unsigned long take_events_dropped();

// Copies a callsign field of n bytes (at most 8) into out, terminated.
void copy_call(char (&out)[9], const char *in, size_t n = 8);
