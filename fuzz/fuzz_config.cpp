// SPDX-License-Identifier: GPL-2.0-or-later
// The configuration file reader.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/config.h"
#include "core/state.h"
#include "fuzz_engine.h"
#include "talvex.h"

namespace {

// Reports the value on stderr before aborting, because the abort is what makes the fuzzer record
// the input as a crash.
void fail(const char *what, const char *value) {
    std::fprintf(stderr, "accepted %s [%s]\n", what, value);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string path = fuzz_file("input", data, size);
    // One process runs many inputs, so the engine is renewed before each read; otherwise settings
    // from an earlier input could still be in cfg().
    engine_fresh();
    if (!read_config(path.c_str())) return 0;
    // An accepted file holds only values the engine can use as they stand.
    const config &e = cfg();
    for (int port : {e.RMT_XRF_PORT, e.RMT_REF_PORT, e.MY_TALVEX_PORT, e.TO_G2_EXTERNAL_PORT})
        if (port < 1 || port > 65535) fail("port", std::to_string(port).c_str());
    // Both must be IPv4 and carry port 0, since the ports are settings of their own, checked
    // above.
    for (const peer_addr &ip : {e.MY_TALVEX_IP, e.TO_G2_EXTERNAL_IP})
        if (ip.family != AF_INET || ip.port != 0) fail("address", peer_host(ip).c_str());
    if (e.MY_TALVEX_IP6.valid() && e.MY_TALVEX_IP6.family != AF_INET6) fail("IPv6 address", peer_host(e.MY_TALVEX_IP6).c_str());
    std::string ip;
    int port = 0;
    const std::string dashboard = e.DASHBOARD.text();
    // An empty DASHBOARD is skipped; ip and port only receive the parsed parts and are not read
    // here.
    if (!e.DASHBOARD.empty() && listen_address_problem(dashboard.c_str(), ip, port)) fail("dashboard", dashboard.c_str());
    if (e.RELINK_SECONDS < 1) fail("relink seconds", std::to_string(e.RELINK_SECONDS).c_str());
    return 0;
}
