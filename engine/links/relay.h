// The stream relay both link protocols share: acceptance by sender, the header
// rewrite, the last-heard record, relays to the local gateway and the dongle
// users, and the cross-link relay to another module's link.
#pragma once

#include "links/peer_send.h"

// A stream frame that arrived over `from` (xrf, ref or dcs): dsvt is its DSVT frame, 56 or
// 27 bytes, which the header rewrite changes in place; received_len is the datagram's
// length as the log shows it; sender is the sender's address text.
void relay_stream_frame(link_proto from, unsigned char *dsvt, int dsvt_len, int received_len, const char *sender);

// The first connected link, other than the sender itself (address and port), that the stream
// `sid` is being relayed to; nullptr when none. Two zero bytes name no stream and match nothing.
link_record *stream_target(const unsigned char sid[2], const sockaddr_in *sender);
