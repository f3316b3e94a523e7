// SPDX-License-Identifier: GPL-2.0-or-later
#include "reports/state.h"

#include "reports/dashboard.h"
#include "reports/mqtt.h"

namespace {
std::unique_ptr<reports_state> g_reports = std::make_unique<reports_state>();
}  // namespace

reports_state &R() { return *g_reports; }

void reports_fresh() {
    // Their threads must be done with what the old instance holds before it goes.
    dashboard_stop();
    mqtt_stop();
    g_reports = std::make_unique<reports_state>();
}
