// The gateway list file: callsign, host and port of every reachable system.
#pragma once

// Adds the file's valid entries to gwy_list; false only when it cannot be opened.
bool load_gwys(const char *path);
// Replaces gwy_list by the file's entries. A file that cannot be opened keeps the list
// loaded before (and the log says so); false then.
bool reload_gwys(const char *path);
// Once a second: reads GWYS again when the file changed (time, size, inode) since it was
// last read. Nothing happens before the first load.
void gwys_watch();
