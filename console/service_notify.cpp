// SPDX-License-Identifier: GPL-2.0-or-later
#include "service_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>

#include "loop.h"

namespace {

bool watchdog_wanted = false;

void tell_systemd(loop_event ev) {
    switch (ev) {
    case loop_event::started:
        sd_notify(0, "READY=1");
        break;
    case loop_event::alive:
        if (watchdog_wanted) sd_notify(0, "WATCHDOG=1");
        break;
    case loop_event::stopping:
        sd_notify(0, "STOPPING=1");
        break;
    }
}

}  // namespace

void service_notify_setup() {
    if (!std::getenv("NOTIFY_SOCKET")) return;
    uint64_t usec = 0;
    // A tick a second feeds any watchdog interval systemd accepts for this unit.
    watchdog_wanted = sd_watchdog_enabled(0, &usec) > 0;
    set_loop_observer(tell_systemd);
}
