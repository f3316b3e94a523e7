#include "xrf.h"

#include <sys/socket.h>

#include <cstring>

void xrf_send_unlink(const link_record &r) {
    Engine &e = E();
    unsigned char req[11];
    std::memcpy(req, e.OWNER, 8);
    req[8] = static_cast<unsigned char>(r.local_module);
    req[9] = ' ';
    req[10] = 0;
    for (int i = 0; i < 5; ++i) send_to(e.xrf_g2_sock, req, sizeof req, r.remote_addr);
}

void xrf_stream_frame(int, const char *) {}

void xrf_receive() {
    Engine &e = E();
    socklen_t fl = sizeof e.fromDst4;
    (void)recvfrom(e.xrf_g2_sock, e.readBuffer2, 100, 0, reinterpret_cast<sockaddr *>(&e.fromDst4), &fl);
}
