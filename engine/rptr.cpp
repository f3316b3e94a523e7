/*
 * Reads one datagram of at most 100 bytes into the engine's readBuffer and its sender into
 * fromRptr.
 */
#include "rptr.h"

#include <sys/socket.h>

#include "state.h"

void rptr_receive() {
    Engine &e = E();
    socklen_t fl = sizeof e.fromRptr;
    (void)recvfrom(e.rptr_sock, e.readBuffer, 100, 0, reinterpret_cast<sockaddr *>(&e.fromRptr), &fl);
}
