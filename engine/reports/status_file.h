// The status file: one line per dongle user and per connected link.
#pragma once

void print_status_file();
