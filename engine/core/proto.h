// SPDX-License-Identifier: GPL-2.0-or-later
// The link protocols as the core knows them: the value a peer's protocol is, its name and
// the configuration key of its port. What each one does is its row of the protocol table
// (links/protocols.h).
#pragma once

// The link protocol a peer speaks; none for a free record. The values before none index
// the protocol table and the engine's link sockets.
enum class link_proto { xrf, ref, dcs, none };
constexpr int LINK_PROTOCOLS = static_cast<int>(link_proto::none);

// The address families a link protocol has a socket of: index 0 IPv4, 1 IPv6.
constexpr int SOCKET_FAMILIES = 2;

// The protocol of a gateway-list entry on this port: the one whose port key (RMT_XRF_PORT,
// RMT_DCS_PORT, ...) names it, any other REF.
link_proto listed_protocol(long port);
// "XRF", "REF", "DCS"; "" for none.
const char *proto_name(link_proto p);
// The configuration key of the protocol's port ("RMT_XRF_PORT"); "" for none.
const char *proto_port_key(link_proto p);
// The protocol's port in the configuration in use; 0 for none.
int proto_port(link_proto p);
