// SPDX-License-Identifier: GPL-2.0-or-later
#include "dvtool_read.h"

#include <cerrno>
#include <cstring>

#include "core/frames.h"

bool read_dvtool(FILE *f, std::vector<std::vector<unsigned char>> &records, uint32_t &count_field, std::string &err) {
    unsigned char prefix[10];
    bool ok = true;
    if (fread(prefix, 1, sizeof prefix, f) != sizeof prefix) {
        err = "shorter than 10 bytes";
        ok = false;
    } else if (std::memcmp(prefix, "DVTOOL", 6) != 0) {
        err = "no DVTOOL keyword";
        ok = false;
    }
    count_field = ok ? (prefix[6] | prefix[7] << 8 | prefix[8] << 16 | static_cast<uint32_t>(prefix[9]) << 24) : 0;
    while (ok) {
        unsigned char lw[2];
        const size_t got = fread(lw, 1, 2, f);
        if (got == 0) break;
        if (got != 2) {
            err = "record " + std::to_string(records.size() + 1) + ": cut length word";
            ok = false;
            break;
        }
        const size_t len = lw[0] | lw[1] << 8;
        if (len != DSVT_HEADER_LEN && len != DSVT_VOICE_LEN) {
            err = "record " + std::to_string(records.size() + 1) + ": length " + std::to_string(len) +
                  " is neither 56 nor 27";
            ok = false;
            break;
        }
        std::vector<unsigned char> r(len);
        if (fread(r.data(), 1, len, f) != len) {
            err = "record " + std::to_string(records.size() + 1) + ": cut short";
            ok = false;
            break;
        }
        records.push_back(std::move(r));
    }
    return ok;
}

bool read_dvtool(const std::string &path, std::vector<std::vector<unsigned char>> &records, uint32_t &count_field,
                 std::string &err) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        err = std::string("cannot open: ") + strerror(errno);
        return false;
    }
    const bool ok = read_dvtool(f, records, count_field, err);
    fclose(f);
    return ok;
}
