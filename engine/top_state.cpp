// SPDX-License-Identifier: GPL-2.0-or-later
#include "top_state.h"

#include <unistd.h>

control_server::~control_server() {
    for (control_client &k : clients)
        if (k.fd >= 0) close(k.fd);
    if (listen_fd >= 0) close(listen_fd);
}

namespace {
std::unique_ptr<top_state> g_top = std::make_unique<top_state>();
}  // namespace

top_state &T() { return *g_top; }

// The new state is built before the old one is destroyed; a reference taken from T() earlier
// dangles afterwards.
void top_fresh() { g_top = std::make_unique<top_state>(); }
