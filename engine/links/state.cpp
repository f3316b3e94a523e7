// SPDX-License-Identifier: GPL-2.0-or-later
#include "links/state.h"

#include <cstring>

host_key::host_key(const peer_addr &p) : host(host_of(p)) {
    // The address without its interface: naming that would cost a system call per lookup.
    peer_addr bare = host;
    bare.scope = 0;
    peer_host_text(bare, text);
}

bool host_key::operator<(const host_key &o) const {
    if (const int c = std::strcmp(text, o.text)) return c < 0;
    return host.scope < o.host.scope;
}

namespace {
std::unique_ptr<links_state> g_links = std::make_unique<links_state>();
}  // namespace

links_state::links_state() {
    for (module_links &m : modules) {
        link_record &r = m.link;
        r.local_module = ' ';
        r.remote_module = ' ';
        r.proto = link_proto::none;
    }
}

links_state &L() { return *g_links; }
void links_fresh() { g_links = std::make_unique<links_state>(); }
