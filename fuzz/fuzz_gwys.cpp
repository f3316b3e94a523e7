// SPDX-License-Identifier: GPL-2.0-or-later
// The gateway list reader.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/gwys.h"
#include "core/state.h"
#include "fuzz_engine.h"
#include "talvex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string path = fuzz_file("input", data, size);
    engine_fresh();
    config c = cfg();
    std::memcpy(c.OWNER, "TE1ST   ", 9);
    config_use(c);
    load_gwys(path.c_str());
    for (const auto &kv : E().gwy_list) {
        if (kv.first.size() != 8) std::abort();
        // A listed entry is one a link request can use as it stands: a host, a port, and the
        // protocol that port means.
        const gateway_entry &g = kv.second;
        if (g.host.empty() || g.host.size() > 64 || g.port == 0 || g.proto != listed_protocol(g.port)) {
            std::fprintf(stderr, "listed [%s] port %u protocol %s\n", g.host.c_str(), g.port, proto_name(g.proto));
            std::abort();
        }
    }
    return 0;
}
