// SPDX-License-Identifier: GPL-2.0-or-later
// g2sim's DVTOOL reader.
#include <cstdio>
#include <cstdlib>

#include "dvtool_read.h"

// Feeds the input to read_dvtool as a file in memory and aborts when a record is neither 56 nor 27
// bytes long or a failure leaves no error text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // fmemopen may refuse a zero size, so an empty input is read from /dev/null.
    FILE *f = size ? fmemopen(const_cast<uint8_t *>(data), size, "rb") : fopen("/dev/null", "rb");
    if (!f) return 0;
    std::vector<std::vector<unsigned char>> records;
    uint32_t count = 0;
    std::string err;
    const bool ok = read_dvtool(f, records, count, err);
    fclose(f);
    for (const auto &r : records)
        if (r.size() != 56 && r.size() != 27) std::abort();
    if (!ok && err.empty()) std::abort();
    return 0;
}
