// The REF protocol on ref_g2_sock: link control, DONGLE-p users, status queries and streams.
#pragma once

#include <netinet/in.h>

#include "core/state.h"

// Reads and handles one datagram of ref_g2_sock.
void ref_receive();
// The stream step for a 58-, 29- or 32-byte datagram in readBuffer2.
void ref_stream_frame(int len, const char *sender);

// The REF connect request for a filled record, unless another module's record already
// holds a connection to the same system (once that one is logged in, this record is
// linked at once); host is the listed host for the log.
void ref_link_request(link_record &r, const char *host);
// The 5-byte REF disconnect request 05 00 18 00 00, sent once.
void ref_send_disconnect(const sockaddr_in &to);
// The REF keepalive 03 60 00 (REF_ACK), sent once.
void ref_send_ack(const sockaddr_in &to);
