// SPDX-License-Identifier: GPL-2.0-or-later
// The reports' state: what the status JSON last wrote and since when each link and dongle
// user has been as it shows them, and the dashboard and the MQTT client while they run. One
// instance, on the engine thread. The dashboard's and the MQTT client's threads touch only
// objects of their own (Dashboard, mqtt_client), which this state points to and which are
// stopped before it is replaced.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "core/peer.h"

// The dashboard's server and its thread (dashboard.cpp); deleting it stops and joins the thread.
struct Dashboard;
struct DashboardDeleter {
    void operator()(Dashboard *d) const;
};
// The MQTT client (mqtt.cpp); its thread holds a reference of its own.
struct mqtt_client;

struct reports_state {
    // The status JSON: its content (without "updated") last written and when.
    std::string written;
    int64_t written_ms = 0;
    time_t link_since[3]{};
    std::string link_seen[3];                                          // what link_since dates
    std::map<peer_addr, std::pair<std::string, time_t>> dongle_since;  // host -> (call, since)
    bool write_failed = false;  // the last write failed: said once until one succeeds
    bool files_held = false;    // the status files may be another instance's (status_files_hold)
    // The last document published, and the last whose content changed, leaving "updated"
    // aside: a rewrite that only moves "updated" is news to a file reader watching for
    // staleness, not to a broker's subscribers.
    std::shared_ptr<const std::string> published = std::make_shared<const std::string>("{}");
    std::shared_ptr<const std::string> last_change;
    std::string listener_lines;  // the state lines the status listener was told last
    bool served = false;    // a dashboard is running
    bool brokered = false;  // an MQTT broker gets the status

    std::unique_ptr<Dashboard, DashboardDeleter> dashboard;  // while it runs
    std::shared_ptr<mqtt_client> mqtt;                       // while it runs
    std::shared_ptr<const std::string> mqtt_handed_status;   // the status last handed to it
};

// The one shared instance.
reports_state &R();
// Stops the dashboard and the MQTT client and replaces the reports' instance with a fresh
// one (engine_fresh does every layer's).
void reports_fresh();
