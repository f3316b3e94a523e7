// SPDX-License-Identifier: GPL-2.0-or-later
#include "core/log.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"

namespace {
// Standard output is fed by its own writer from a bounded queue: a paused terminal or a
// full pipe must never hold up the log lock, and with it the engine and every sender.
constexpr size_t STDOUT_QUEUE_LINES = 4096;
constexpr size_t STDOUT_QUEUE_BYTES = 1 << 20;
// How long the end of the program waits for a slow reader to take the last lines.
constexpr int STDOUT_DRAIN_MS = 2000;

struct StdoutQueue {
    std::mutex mu;
    std::condition_variable wake;
    std::condition_variable finished;
    std::deque<std::string> lines;
    size_t bytes = 0;
    unsigned long dropped = 0;
    bool stop = false;
    bool done = false;
};

struct Sink {
    log_sink_fn fn;
    void *ctx;
};

// The log's state is the process's, not an engine run's: the MQTT client (which a stop may
// leave behind) and the dashboard write lines from threads of their own at any moment, so
// nothing engine_fresh replaces may hold it. log_fresh only closes the run's log file.
struct log_state {
    std::mutex crit;  // held for each whole line, so lines from all threads never interleave
    FILE *file = nullptr;  // guarded by crit, as is everything below but reopen_requested
    std::string path;      // of the open log file, for reopening it
    // The program's: the window, a test's capture, the console's standard output.
    std::vector<Sink> sinks;
    std::shared_ptr<StdoutQueue> out_queue;
    std::atomic<bool> reopen_requested{false};
};
log_state the_log;

// Writes all of it; false when the reader is gone.
bool write_all(const char *p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(STDOUT_FILENO, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
        } else if (w < 0 && errno == EAGAIN) {
            pollfd pfd{STDOUT_FILENO, POLLOUT, 0};
            poll(&pfd, 1, -1);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

std::string stamp_now() {
    struct tm tm;
    clock_local(wall_now(), &tm);
    char s[32];
    snprintf(s, sizeof s, "%02d%02d%02d at %02d:%02d:%02d:", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100, tm.tm_hour,
             tm.tm_min, tm.tm_sec);
    return s;
}

void stdout_writer(std::shared_ptr<StdoutQueue> q) {
    // A reader that went away gives EPIPE here instead of ending the program.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);

    bool reader_gone = false;
    std::unique_lock<std::mutex> lock(q->mu);
    for (;;) {
        q->wake.wait(lock, [&] { return q->stop || !q->lines.empty() || q->dropped; });
        if (q->lines.empty() && !q->dropped) break;  // stop asked and nothing left
        std::deque<std::string> batch;
        batch.swap(q->lines);
        q->bytes = 0;
        const unsigned long dropped = q->dropped;
        q->dropped = 0;
        lock.unlock();
        for (const std::string &l : batch)
            if (!reader_gone && !write_all(l.data(), l.size())) reader_gone = true;
        if (dropped && !reader_gone) {
            char note[128];
            snprintf(note, sizeof note, "%lu log lines were not shown here: standard output was not read in time\n",
                     dropped);
            const std::string line = stamp_now() + note;
            if (!write_all(line.data(), line.size())) reader_gone = true;
        }
        lock.lock();
    }
    q->done = true;
    q->finished.notify_all();
}

void to_stdout_queue(const char *line, int len) {
    StdoutQueue &q = *the_log.out_queue;
    std::lock_guard<std::mutex> lock(q.mu);
    if (q.lines.size() >= STDOUT_QUEUE_LINES || q.bytes + static_cast<size_t>(len) > STDOUT_QUEUE_BYTES) {
        ++q.dropped;
        return;
    }
    q.lines.emplace_back(line, static_cast<size_t>(len));
    q.bytes += static_cast<size_t>(len);
    q.wake.notify_one();
}

// Length of the valid UTF-8 sequence at p for a printable character (U+00A0 and up), or 0.
size_t utf8_printable(const unsigned char *p, size_t n) {
    size_t len;
    unsigned cp;
    if (p[0] >= 0xc2 && p[0] <= 0xdf) {
        len = 2;
        cp = p[0] & 0x1f;
    } else if (p[0] >= 0xe0 && p[0] <= 0xef) {
        len = 3;
        cp = p[0] & 0x0f;
    } else if (p[0] >= 0xf0 && p[0] <= 0xf4) {
        len = 4;
        cp = p[0] & 0x07;
    } else {
        return 0;
    }
    if (n < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3f);
    }
    const unsigned min_cp[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_cp[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    if (cp < 0xa0) return 0;  // the C1 control characters
    return len;
}
}  // namespace

size_t escape_text(const char *in, size_t n, char *out, size_t cap) {
    static const char hex[] = "0123456789abcdef";
    const unsigned char *p = reinterpret_cast<const unsigned char *>(in);
    size_t o = 0, i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c >= 0x20 && c < 0x7f) {
            if (o + 1 > cap) break;
            out[o++] = static_cast<char>(c);
            ++i;
            continue;
        }
        if (const size_t u = c >= 0x80 ? utf8_printable(p + i, n - i) : 0) {
            if (o + u > cap) break;
            for (size_t k = 0; k < u; ++k) out[o++] = static_cast<char>(p[i + k]);
            i += u;
            continue;
        }
        if (o + 4 > cap) break;
        out[o++] = '\\';
        out[o++] = 'x';
        out[o++] = hex[c >> 4];
        out[o++] = hex[c & 15];
        ++i;
    }
    return o;
}

void log_line(const char *fmt, ...) {
    std::lock_guard<std::mutex> lock(the_log.crit);
    char raw[LOG_LINE_SIZE];
    struct tm tm;
    clock_local(wall_now(), &tm);
    int n = snprintf(raw, sizeof raw, "%02d%02d%02d at %02d:%02d:%02d:", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
    va_list ap;
    va_start(ap, fmt);
    int m = vsnprintf(raw + n, sizeof raw - n, fmt, ap);
    va_end(ap);
    int len = n + (m < 0 ? 0 : m);
    if (len > LOG_LINE_SIZE - 1) len = LOG_LINE_SIZE - 1;

    // Messages carry callsigns and fields from the network and the air: a control byte
    // there must not forge a line, clear a terminal or move the window's text.
    char line[LOG_LINE_SIZE];
    const bool line_end = len > n && raw[len - 1] == '\n';
    const size_t body = static_cast<size_t>(len - n) - (line_end ? 1 : 0);
    std::memcpy(line, raw, static_cast<size_t>(n));
    size_t out = static_cast<size_t>(n) + escape_text(raw + n, body, line + n, LOG_LINE_SIZE - 1 - n);
    if (line_end && out < LOG_LINE_SIZE - 1) line[out++] = '\n';
    len = static_cast<int>(out);
    line[len] = '\0';

    for (const Sink &s : the_log.sinks) s.fn(s.ctx, line, len);
    if (the_log.out_queue) to_stdout_queue(line, len);
    if (the_log.file) {
        fwrite(line, 1, len, the_log.file);
        fflush(the_log.file);
    }
}

void log_add_sink(log_sink_fn fn, void *ctx) {
    std::lock_guard<std::mutex> lock(the_log.crit);
    the_log.sinks.push_back({fn, ctx});
}

void log_remove_sink(log_sink_fn fn, void *ctx) {
    std::lock_guard<std::mutex> lock(the_log.crit);
    for (auto it = the_log.sinks.begin(); it != the_log.sinks.end(); ++it) {
        if (it->fn == fn && it->ctx == ctx) {
            the_log.sinks.erase(it);
            return;
        }
    }
}

bool log_open_file(const char *path) {
    FILE *f = fopen(path, "a+");
    const int open_errno = errno;  // for the caller's message, past the fclose below
    std::lock_guard<std::mutex> lock(the_log.crit);
    if (the_log.file) fclose(the_log.file);
    the_log.file = f;
    the_log.path = f ? path : "";
    errno = open_errno;
    return f != nullptr;
}

void log_close_file() {
    std::lock_guard<std::mutex> lock(the_log.crit);
    if (the_log.file) fclose(the_log.file);
    the_log.file = nullptr;
    the_log.path.clear();
}

void log_fresh() {
    log_close_file();
    the_log.reopen_requested.store(false);
}

bool log_file_open() {
    std::lock_guard<std::mutex> lock(the_log.crit);
    return the_log.file != nullptr;
}

void log_to_stdout(bool on) {
    std::shared_ptr<StdoutQueue> q;
    {
        std::lock_guard<std::mutex> lock(the_log.crit);
        if (on == static_cast<bool>(the_log.out_queue)) return;
        if (on) {
            the_log.out_queue = std::make_shared<StdoutQueue>();
            std::thread(stdout_writer, the_log.out_queue).detach();
            return;
        }
        q = std::move(the_log.out_queue);
        the_log.out_queue.reset();
    }
    // The writer holds its own reference: a reader that never comes back cannot keep
    // the program from ending, it only loses the last lines.
    std::unique_lock<std::mutex> lock(q->mu);
    q->stop = true;
    q->wake.notify_one();
    q->finished.wait_for(lock, std::chrono::milliseconds(STDOUT_DRAIN_MS), [&] { return q->done; });
}

void log_request_reopen() { the_log.reopen_requested.store(true); }

void log_reopen_if_requested() {
    if (!the_log.reopen_requested.exchange(false)) return;
    std::string path;
    {
        std::lock_guard<std::mutex> lock(the_log.crit);
        path = the_log.path;
    }
    if (path.empty()) return;
    // The new file is opened before the old one is let go, so a failure loses no line.
    FILE *f = fopen(path.c_str(), "a+");
    if (!f) {
        log_line("INFO: log file %s could not be reopened: %s\n", path.c_str(), std::strerror(errno));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(the_log.crit);
        if (the_log.file) fclose(the_log.file);
        the_log.file = f;
    }
    log_line("INFO: log file %s reopened\n", path.c_str());
}
