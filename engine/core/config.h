// The configuration file: 23 key=value lines.
#pragma once

#include <cstddef>
#include <cstdio>

// Opens a text file for reading. A directory counts as a file that cannot be
// opened: on Linux fopen() accepts one and only the reads fail.
FILE *open_text_file(const char *path);

// Reads a text file line by line, counting lines. A line that does not fit is read, reported
// and dropped whole, so no tail of it is ever taken for a line of its own; a "\r" ends a line.
struct text_lines {
    text_lines(FILE *file, const char *file_path) : f(file), path(file_path) {}
    FILE *f;
    const char *path;
    int line_no = 0;
    char line[1020];
    // The next line that fits, without its line end; false at the end of the file.
    bool next();
};

// Reads the file into the engine's configuration values; true when accepted.
bool read_config(const char *path);

// The optional keys (home reflectors, re-link, machine-readable status, dashboard), which
// are not counted among the required ones; false for a key it does not know.
bool read_optional_key(const char *key, const char *v);
