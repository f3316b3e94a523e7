// The announcement requests the handlers make, formatted once here.
#pragma once

#include "core/state.h"

// Formats a request into notify_msg and hands it to audio_notify.
void announce(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// "%c_linked.dat_LINKED_%s_%c" (or another file than linked.dat) for a link record: its
// local module, its remote cut at the first space, its remote module.
void announce_linked(const link_record &r, const char *file = "linked");
