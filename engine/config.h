// The configuration file: 23 key=value lines.
#pragma once

#include <cstddef>
#include <cstdio>

// Opens a text file for reading. A directory counts as a file that cannot be
// opened: on Linux fopen() accepts one and only the reads fail.
FILE *open_text_file(const char *path);

// Reads the next line (without its line end) into line; false at the end of the file. A line
// that does not fit in size - 1 characters is read and dropped whole, with too_long set, so no
// tail of it is ever taken for a line of its own.
bool read_text_line(FILE *f, char *line, size_t size, bool &too_long);

// Reads the file into the engine's configuration values; true when accepted.
bool read_config(const char *path);

// The optional keys (home reflectors, re-link, machine-readable status, dashboard), which
// are not counted among the required ones; false for a key it does not know.
bool read_optional_key(const char *key, const char *v);
