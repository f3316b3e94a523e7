// SPDX-License-Identifier: GPL-2.0-or-later
// DVTOOL files, the form announcements and recorded phrases are kept in: "DVTOOL", a
// 32-bit record count (low byte first; readers do not rely on it), then records, each a
// 16-bit length (low byte first) and a DSVT header (56 bytes) or voice frame (27 bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using dvtool_records = std::vector<std::vector<unsigned char>>;

// Reads the records of an open file, at most max_records; false with err naming the first
// fault (the records before it are kept). More records than max_records is a fault too.
bool dvtool_read(FILE *f, dvtool_records &records, uint32_t &count_field, std::string &err,
                 size_t max_records = SIZE_MAX);
// Writes records as a DVTOOL file at path (created or truncated); false with errno set.
bool dvtool_write(const char *path, const dvtool_records &records);

// The voice of a silent frame, as radios send it between words.
extern const unsigned char DVTOOL_SILENCE[9];
bool is_silent_voice(const unsigned char *voice9);

// The header of our own streams of recorded voice: the site's gateway calling CQ on
// module, MY the site's callsign, suffix "RPTR", checksum computed.
void voice_header(unsigned char hdr[56], const char *owner, char module, const unsigned char sid[2]);
// Voice frame k (0, 1, ...) of such a stream: seq k mod 21, the end mark when last, the
// 9 voice bytes and 3 slow-data bytes given.
void voice_frame(unsigned char v[27], const unsigned char sid[2], int k, bool last, const unsigned char *voice9,
                 const unsigned char *slow3);
