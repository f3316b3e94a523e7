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
        // A listed port is one a link request can use as it stands: its leading digits, as the
        // link request reads them (no digits, as in "abcde" or "-1", read as 0).
        const std::string &payload = kv.second;
        long port = 0;
        for (const char *p = payload.c_str() + payload.rfind(' ') + 1; *p >= '0' && *p <= '9'; ++p)
            port = port * 10 + (*p - '0');
        if (port > 65535) {
            std::fprintf(stderr, "listed port %ld\n", port);
            std::abort();
        }
    }
    return 0;
}
