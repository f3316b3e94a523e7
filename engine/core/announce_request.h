// The announcement requests the handlers make, formatted once here and queued; the
// loop hands them to the site's announcement player after each pass.
#pragma once

#include <string>

#include "core/state.h"

// Formats a request into notify_msg and queues it.
void announce(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// "%c_linked.dat_LINKED_%s_%c" (or another file than linked.dat) for a link record: its
// local module, its remote cut at the first space, its remote module.
void announce_linked(const link_record &r, const char *file = "linked");
// The oldest request not yet played; false when none is waiting.
bool take_announce_request(std::string &out);
