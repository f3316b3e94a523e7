// SPDX-License-Identifier: GPL-2.0-or-later
// A datagram as its handler gets it: the bytes read, their length, who sent them, the
// address of ours they were sent to and the socket they came in on (replies leave on it,
// from that address). The bytes belong to the loop's receive buffer for the handler's run
// only: a handler reads them and builds whatever it sends in buffers of its own.
#pragma once

#include "core/peer.h"

struct datagram {
    const unsigned char *bytes;
    int length;
    peer_addr from;
    // Ours the sender dialled (port 0); on a socket bound to every address, the one the
    // answers must come from. Nobody when the socket did not say.
    peer_addr local;
    int socket;
};
