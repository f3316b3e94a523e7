#include "links/state.h"

#include <cstring>

host_key::host_key(const peer_addr &p) : host(host_of(p)) { peer_host_text(host, text); }

bool host_key::operator<(const host_key &o) const { return std::strcmp(text, o.text) < 0; }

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
