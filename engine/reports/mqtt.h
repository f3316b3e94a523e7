// SPDX-License-Identifier: GPL-2.0-or-later
// Publishing to an MQTT broker (MQTT_HOST): the site's state, its status and what happens
// on it, for dashboards and the site's other programs. Publish only: nothing is read back.
//
// Topics under MQTT_TOPIC: "state" (retained "online", the last will and an orderly stop
// leave "offline"), "status" (retained, the status JSON document when it changes) and
// "json" (one object per event, not retained).
//
// The client runs on a thread of its own and reconnects by itself; the engine thread only
// hands it events through a bounded queue and never waits on it.
#pragma once

#include <string>

#include "core/config.h"
#include "core/events.h"

// What the MQTT keys ask for can be done (a password needs a user, the CA file must be
// readable); logs what cannot. True without MQTT_HOST.
bool mqtt_check(const config &c);
// Starts publishing when MQTT_HOST is set: from now on the engine keeps events.
void mqtt_start(const config &c);
// From the end of each loop pass: hands the events recorded and, when status_written may
// have published a new status document, that document to the client.
void mqtt_flush(bool status_written = true);
// An orderly stop: what is queued, then a retained "offline", then the disconnect. Waits at
// most MQTT_STOP_MS for the client; a broker that does not answer is left behind.
void mqtt_stop();

// The event as published on "<topic>/json".
std::string mqtt_event_json(const site_event &ev);

// Events held for the broker at most, while it is away or slow: beyond it the oldest go.
constexpr size_t MQTT_QUEUE_MAX = 1000;
constexpr int MQTT_STOP_MS = 3000;
// Pauses between connection attempts, doubled from the first up to the last.
constexpr int MQTT_RETRY_FIRST_S = 1;
constexpr int MQTT_RETRY_MAX_S = 30;
