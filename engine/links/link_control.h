// SPDX-License-Identifier: GPL-2.0-or-later
// What every link protocol shares for its links and dongle users: the keepalives and
// time-outs of the tick, and the goodbyes at shutdown.
#pragma once

// Once a second: keepalives to dongle users and links, and their time-outs.
void links_tick();
// At shutdown: every link unlinked, every DONGLE-p user disconnected, the users forgotten.
void links_shutdown();
