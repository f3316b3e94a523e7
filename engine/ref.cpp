/*
 * Sends the REF disconnect bytes, and reads one datagram, at most 100 bytes, into the engine's
 * shared buffer and sender address.
 */
#include "ref.h"

#include <sys/socket.h>

#include "state.h"

namespace {
const unsigned char REF_DISCONNECT[5] = {0x05, 0x00, 0x18, 0x00, 0x00};
}

void ref_send_disconnect(const sockaddr_in &to) { send_to(E().ref_g2_sock, REF_DISCONNECT, sizeof REF_DISCONNECT, to); }

void ref_receive() {
    Engine &e = E();
    socklen_t fl = sizeof e.fromDst4;
    (void)recvfrom(e.ref_g2_sock, e.readBuffer2, 100, 0, reinterpret_cast<sockaddr *>(&e.fromDst4), &fl);
}
