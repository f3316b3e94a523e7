// SPDX-License-Identifier: GPL-2.0-or-later
// The link engine's entry, signal handler and orderly shutdown. (The top's state, T(), is
// top_state.h's.)
#pragma once

#include <string>

// Exit codes of talvex_main, and so of both link programs.
constexpr int TALVEX_EXIT_STOPPED = 0;  // stopped by a signal or the window
constexpr int TALVEX_EXIT_USAGE = 1;    // arguments, or the callsign pattern does not compile
constexpr int TALVEX_EXIT_CONFIG = 2;   // configuration refused
constexpr int TALVEX_EXIT_GWYS = 3;     // gateway list not loaded
constexpr int TALVEX_EXIT_SOCKETS = 4;  // a socket could not be created or bound

int talvex_main(int argc, char **argv);
// How --check runs: quiet prints only the faults and the summary; user names whose access
// to the files is checked (empty: talvex's, when run as root and it exists).
struct check_options {
    bool quiet = false;
    std::string user;
};
// Reads the configuration and its gateway list and opens nothing else: each fault as an
// error or a warning with its file, line and reason, then a line counting both. 0 when
// usable, else the start-up failure's exit code.
int talvex_check(const char *config_path, const check_options &o = {});
void on_stop_signal(int sig);

// Every layer's state made anew: the top's, the reports', the core's, the links', the site
// side's. What runs on threads of its own (the dashboard, the MQTT client) is stopped first,
// and the engine run's log file closed; the program's hooks (log sinks, the status listener,
// the loop's observer, the clocks) stay. For tests, and an engine started again in one program.
void engine_fresh();

// Start-up and shutdown steps, usable on their own by tests.
bool compile_callsign_pattern();
bool open_sockets();  // binds the engine's sockets and sets local_gateway; logs each failure
void close_sockets();
void engine_shutdown();  // unlinks, disconnects, empties, rewrites the status file, closes
