// The REF protocol on ref_g2_sock.
#pragma once

#include <netinet/in.h>

// Reads and handles one datagram of ref_g2_sock.
void ref_receive();
// The 5-byte REF disconnect request 05 00 18 00 00, sent once.
void ref_send_disconnect(const sockaddr_in &to);
