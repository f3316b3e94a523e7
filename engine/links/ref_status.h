// SPDX-License-Identifier: GPL-2.0-or-later
// Status queries of dongle users over REF: version, date, linked repeaters,
// connected users and the last-heard list.
#pragma once

#include "core/datagram.h"
#include "links/ref_decode.h"

// Answers a status request for item when its sender is a DONGLE-p user at the address and
// port it is known at; the replies are built in a buffer of their own.
void ref_status_request(const datagram &d, ref_status_item item);
