// SPDX-License-Identifier: GPL-2.0-or-later
// Start-up, liveness and stop reported to systemd (Type=notify, WatchdogSec).
#pragma once

// Does nothing unless the program runs under a service manager that listens
// (NOTIFY_SOCKET); the watchdog is fed only when the manager asked for it.
void service_notify_setup();
