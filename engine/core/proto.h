// SPDX-License-Identifier: GPL-2.0-or-later
// The link protocols.
#pragma once

// The link protocol a peer speaks; none for a free record.
enum class link_proto { xrf, ref, dcs, none };

// The protocol of a gateway-list entry on this port: RMT_XRF_PORT is XRF, RMT_DCS_PORT
// DCS, any other REF.
link_proto listed_protocol(long port);
// "XRF", "REF", "DCS"; "" for none.
const char *proto_name(link_proto p);
