// The configuration file reader.
#include <cstdio>
#include <cstdlib>

#include "core/config.h"
#include "core/state.h"
#include "fuzz_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string path = fuzz_file("input", data, size);
    engine_fresh();
    if (!read_config(path.c_str())) return 0;
    // An accepted file never leaves a port the sockets would silently wrap.
    const Engine &e = E();
    for (int port : {e.RMT_XRF_PORT, e.RMT_REF_PORT, e.MY_TALVEX_PORT, e.TO_G2_EXTERNAL_PORT})
        if (port < 0 || port > 65535) {
            std::fprintf(stderr, "accepted port %d\n", port);
            std::abort();
        }
    return 0;
}
