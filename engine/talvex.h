// The link engine's entry, signal handler and orderly shutdown.
#pragma once

int talvex_main(int argc, char **argv);
void sigCatch(int sig);

// Start-up and shutdown steps, usable on their own by tests.
bool compile_irc_regex();
bool open_sockets();  // binds the three sockets and sets toLocalg2; logs each failure
void engine_shutdown();  // unlinks, disconnects, empties, rewrites the status file, closes
