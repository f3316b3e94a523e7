// The XRF protocol: link control, dongle users and stream relay on xrf_g2_sock.
#pragma once

#include "core/state.h"

// Reads and handles one datagram of xrf_g2_sock.
void xrf_receive();
// The stream step for a 56- or 27-byte DSVT datagram in readBuffer2.
void xrf_stream_frame(int len, const char *sender);
// The XRF link request for a filled record, five times; host is the listed host for the log.
void xrf_link_request(const link_record &r, const char *host);
// The XRF unlink request, five times: OWNER, the record's local module, a space, NUL.
void xrf_send_unlink(const link_record &r);
