// The local repeater side: streams delivered by the local G2 gateway.
#pragma once

// Reads and handles one datagram of rptr_sock.
void rptr_receive();
