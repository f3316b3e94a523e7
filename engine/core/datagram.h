// A datagram as its handler gets it: the bytes read, their length, who sent them and the
// socket they came in on (replies leave on it). The bytes belong to the loop's receive
// buffer for the handler's run only: a handler reads them and builds whatever it sends
// in buffers of its own.
#pragma once

#include "core/peer.h"

struct datagram {
    const unsigned char *bytes;
    int length;
    peer_addr from;
    int socket;
};
