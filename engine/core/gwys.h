// The gateway list file: callsign, host and port of every reachable system.
#pragma once

// Adds the file's valid entries to gwy_list; false only when it cannot be opened.
bool load_gwys(const char *path);
