// The configuration file: 23 key=value lines.
#pragma once

// Reads the file into the engine's configuration values; true when accepted.
bool read_config(const char *path);
