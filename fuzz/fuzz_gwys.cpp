// The gateway list reader.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_engine.h"
#include "gwys.h"
#include "state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string path = fuzz_file("input", data, size);
    engine_fresh();
    std::memcpy(E().OWNER, "TE1ST   ", 9);
    load_gwys(path.c_str());
    for (const auto &kv : E().gwy_list) {
        if (kv.first.size() != 8) std::abort();
        // A listed port is one a link request can use as it stands.
        const std::string &payload = kv.second;
        const long port = std::strtol(payload.c_str() + payload.rfind(' ') + 1, nullptr, 10);
        if (port < 0 || port > 65535) {
            std::fprintf(stderr, "listed port %ld\n", port);
            std::abort();
        }
    }
    return 0;
}
