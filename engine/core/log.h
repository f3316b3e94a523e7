// SPDX-License-Identifier: GPL-2.0-or-later
// The engine's one log function and the places its lines go.
#pragma once

#include <cstddef>

// printf-style; stamps the line with the local time and hands it to every sink.
void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A sink receives each finished line (stamp, message, its own line end) and its length.
using log_sink_fn = void (*)(void *ctx, const char *line, int len);
void log_add_sink(log_sink_fn fn, void *ctx);
void log_remove_sink(log_sink_fn fn, void *ctx);

// The log file: appended ("a+") and flushed after every line.
bool log_open_file(const char *path);
void log_close_file();
bool log_file_open();
// For a fresh engine (engine_fresh): the run's log file closed and a reopen asked for it
// forgotten. The sinks and standard output are the program's and stay.
void log_fresh();

// Log rotation: the request is safe in a signal handler; the engine's loop
// then reopens the log file at the path it was opened with.
void log_request_reopen();
void log_reopen_if_requested();

// Every line also to standard output (the console program), through a bounded queue
// and a writer of its own: lines that do not fit are counted and reported there, never
// waited for (the log file keeps every line). Turning it off waits a little for the
// writer to pass on what is queued.
void log_to_stdout(bool on);

// Text from outside as it may be shown: printable ASCII and printable UTF-8 unchanged,
// every other byte as \xNN. Writes at most cap bytes, never half an escape; returns the length.
size_t escape_text(const char *in, size_t n, char *out, size_t cap);

constexpr int LOG_LINE_SIZE = 1093;
