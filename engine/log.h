// The engine's one log function and the places its lines go.
#pragma once

#include <cstddef>

// printf-style; stamps the line with the local time and hands it to every sink.
void traceit(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A sink receives each finished line (stamp, message, its own line end) and its length.
using log_sink_fn = void (*)(void *ctx, const char *line, int len);
void log_add_sink(log_sink_fn fn, void *ctx);
void log_remove_sink(log_sink_fn fn, void *ctx);

// The log file: appended ("a+") and flushed after every line.
bool log_open_file(const char *path);
void log_close_file();
bool log_file_open();

// Log rotation: the request is safe in a signal handler; the engine's loop
// then reopens the log file at the path it was opened with.
void log_request_reopen();
void log_reopen_if_requested();

// Every line also to standard output (the console program).
void log_to_stdout(bool on);

constexpr int LOG_LINE_SIZE = 1093;
