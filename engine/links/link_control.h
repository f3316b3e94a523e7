// What every link protocol shares for its links and dongle users: the unlink in the
// link's protocol, the keepalives and time-outs of the tick, and the goodbyes at shutdown.
#pragma once

#include "core/state.h"

// Tells the link's peer we are leaving, in its protocol (over DCS, a stream still running
// either way is ended first).
void send_unlink(link_record &r);
// Ends module idx's link as the unlink command does (unlink request or REF disconnect,
// record cleared, status file due), without an announcement.
void unlink_module(int idx);
// Once a second: keepalives to dongle users, XRF and DCS links, and their time-outs.
void links_tick();
// At shutdown: every link unlinked, every DONGLE-p user disconnected, the users forgotten.
void links_shutdown();
