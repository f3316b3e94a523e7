// SPDX-License-Identifier: GPL-2.0-or-later
#include "core/proto.h"

#include "core/config.h"

namespace {

struct proto_names {
    const char *name;
    const char *port_key;
    // A pointer to the member, not a value: the port is read from the configuration at each call.
    int config::*port;
};
// Indexed by link_proto.
const proto_names NAMES[LINK_PROTOCOLS] = {
    {"XRF", "RMT_XRF_PORT", &config::RMT_XRF_PORT},
    {"REF", "RMT_REF_PORT", &config::RMT_REF_PORT},
    {"DCS", "RMT_DCS_PORT", &config::RMT_DCS_PORT},
};
// A listed port that is no protocol's own is a REF system's.
constexpr link_proto LISTED_OTHERWISE = link_proto::ref;

const proto_names *names_of(link_proto p) {
    // none has the value 3, equal to LINK_PROTOCOLS, so it gets a null row instead of one past the
    // table.
    const int i = static_cast<int>(p);
    return i >= 0 && i < LINK_PROTOCOLS ? &NAMES[i] : nullptr;
}

}  // namespace

link_proto listed_protocol(long port) {
    const config &c = cfg();
    for (int i = 0; i < LINK_PROTOCOLS; ++i) {
        const link_proto p = static_cast<link_proto>(i);
        // REF is skipped because it is the answer anyway when nothing matches. If XRF and DCS
        // share a port, XRF wins, being first in the table.
        if (p != LISTED_OTHERWISE && port == c.*NAMES[i].port) return p;
    }
    return LISTED_OTHERWISE;
}

const char *proto_name(link_proto p) {
    const proto_names *n = names_of(p);
    return n ? n->name : "";
}

const char *proto_port_key(link_proto p) {
    const proto_names *n = names_of(p);
    return n ? n->port_key : "";
}

int proto_port(link_proto p) {
    const proto_names *n = names_of(p);
    return n ? cfg().*n->port : 0;
}
