// SPDX-License-Identifier: GPL-2.0-or-later
#include "dvtool_read.h"

#include <cerrno>
#include <cstring>

#include "core/dvtool.h"

// The overload that takes a path opens the file, hands it to the one that takes a stream, and
// closes it; a caller of the stream overload keeps ownership of its FILE.
bool read_dvtool(FILE *f, std::vector<std::vector<unsigned char>> &records, uint32_t &count_field, std::string &err) {
    return dvtool_read(f, records, count_field, err);
}

bool read_dvtool(const std::string &path, std::vector<std::vector<unsigned char>> &records, uint32_t &count_field,
                 std::string &err) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        err = std::string("cannot open: ") + strerror(errno);
        return false;
    }
    // The result is kept until after fclose, so a failed read closes the file too.
    const bool ok = read_dvtool(f, records, count_field, err);
    fclose(f);
    return ok;
}
