/*
 * Builds each log line under one mutex and passes it to the registered sinks, then standard
 * output, then the log file. The same mutex guards the sink list, the output switch, the file
 * handle and its path. Reopening takes two steps: a request only sets an atomic flag, and a later
 * call does the file work.
 */
#include "log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "state.h"

namespace {
std::mutex crit;  // held for each whole line, so lines from all threads never interleave
FILE *logfp = nullptr;
bool to_stdout = false;
struct Sink {
    log_sink_fn fn;
    void *ctx;
};
std::vector<Sink> sinks;
std::string log_path;  // of the open log file, for reopening it
std::atomic<bool> reopen_requested{false};
}  // namespace

void traceit(const char *fmt, ...) {
    std::lock_guard<std::mutex> lock(crit);
    char line[LOG_LINE_SIZE];
    struct tm tm;
    clock_local(clock_now(), &tm);
    int n = snprintf(line, sizeof line, "%02d%02d%02d at %02d:%02d:%02d:", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
    va_list ap;
    va_start(ap, fmt);
    int m = vsnprintf(line + n, sizeof line - n, fmt, ap);
    va_end(ap);
    int len = n + (m < 0 ? 0 : m);
    // vsnprintf returns the length it wanted: a 1200 character message after the 19 character
    // stamp gives 1219, cut here to 1092, and the message's own line end is lost with the rest.
    if (len > LOG_LINE_SIZE - 1) len = LOG_LINE_SIZE - 1;
    // Sinks run with crit held, and it is not recursive: a sink that logs or adds or removes sinks
    // would deadlock.
    for (const Sink &s : sinks) s.fn(s.ctx, line, len);
    if (to_stdout) {
        fwrite(line, 1, len, stdout);
        fflush(stdout);
    }
    if (logfp) {
        fwrite(line, 1, len, logfp);
        fflush(logfp);
    }
}

void log_add_sink(log_sink_fn fn, void *ctx) {
    std::lock_guard<std::mutex> lock(crit);
    sinks.push_back({fn, ctx});
}

void log_remove_sink(log_sink_fn fn, void *ctx) {
    std::lock_guard<std::mutex> lock(crit);
    for (auto it = sinks.begin(); it != sinks.end(); ++it) {
        // Both function and context must match, and one call removes one entry.
        if (it->fn == fn && it->ctx == ctx) {
            sinks.erase(it);
            return;
        }
    }
}

bool log_open_file(const char *path) {
    FILE *f = fopen(path, "a+");
    std::lock_guard<std::mutex> lock(crit);
    if (logfp) fclose(logfp);
    // A failed open leaves no log file and no path to reopen.
    logfp = f;
    log_path = f ? path : "";
    return f != nullptr;
}

void log_close_file() {
    std::lock_guard<std::mutex> lock(crit);
    if (logfp) fclose(logfp);
    logfp = nullptr;
    log_path.clear();
}

bool log_file_open() {
    std::lock_guard<std::mutex> lock(crit);
    return logfp != nullptr;
}

void log_to_stdout(bool on) {
    std::lock_guard<std::mutex> lock(crit);
    to_stdout = on;
}

void log_request_reopen() { reopen_requested.store(true); }

void log_reopen_if_requested() {
    if (!reopen_requested.exchange(false)) return;
    std::string path;
    {
        std::lock_guard<std::mutex> lock(crit);
        path = log_path;
    }
    if (path.empty()) return;
    // The new file is opened before the old one is let go, so a failure loses no line.
    FILE *f = fopen(path.c_str(), "a+");
    if (!f) {
        traceit("INFO: log file %s could not be reopened, errno=%d\n", path.c_str(), errno);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(crit);
        if (logfp) fclose(logfp);
        logfp = f;
    }
    // Logged after the block ends, because traceit takes crit itself.
    traceit("INFO: log file %s reopened\n", path.c_str());
}
