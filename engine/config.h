// The configuration file: 23 key=value lines.
#pragma once

#include <cstdio>

// Opens a text file for reading. A directory counts as a file that cannot be
// opened: on Linux fopen() accepts one and only the reads fail.
FILE *open_text_file(const char *path);

// Reads the file into the engine's configuration values; true when accepted.
bool read_config(const char *path);
