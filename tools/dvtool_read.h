// SPDX-License-Identifier: GPL-2.0-or-later
// Reading DVTOOL files for g2sim: kept apart from the program so the reader can be
// driven on its own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Reads the records of an open DVTOOL file; err names the first fault (records before it are kept).
bool read_dvtool(FILE *f, std::vector<std::vector<unsigned char>> &records, uint32_t &count_field, std::string &err);
// The same for a file by name.
bool read_dvtool(const std::string &path, std::vector<std::vector<unsigned char>> &records, uint32_t &count_field,
                 std::string &err);
