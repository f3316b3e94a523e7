// SPDX-License-Identifier: GPL-2.0-or-later
// addrwatchd: the watchdog for sites without a display. One line per event on
// standard output; SIGTERM or SIGINT ends it without starting anything.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "command_line.h"
#include "query_worker.h"
#include "start_script.h"
#include "watch.h"

namespace {

// Both ends are non-blocking: the handler cannot hang on a full pipe, and the loop's read returns
// at once when no signal has come.
int signal_pipe[2] = {-1, -1};

// Does no more than write the signal's number to the pipe, because write is among the few calls
// allowed in a handler; printing and stopping are left to the loop. errno is put back, since the
// interrupted code may be about to read it.
void on_signal(int sig) {
    const int saved = errno;
    const unsigned char c = static_cast<unsigned char>(sig);
    (void)!write(signal_pipe[1], &c, 1);
    errno = saved;
}

// The stamp of talvex's log lines: month, day, two-digit year, then the time.
void print_line(const std::string &text) {
    const time_t now = time(nullptr);
    tm lt;
    localtime_r(&now, &lt);
    // tm_mon counts from 0 and tm_year from 1900, so 5 March 2024 (2, 5, 124) prints as 030524.
    std::printf("%02d%02d%02d at %02d:%02d:%02d:%s\n", lt.tm_mon + 1, lt.tm_mday, lt.tm_year % 100, lt.tm_hour,
                lt.tm_min, lt.tm_sec, text.c_str());
    // Into a file or pipe stdout is block-buffered, so without this a line would stay unseen until
    // the buffer fills.
    std::fflush(stdout);
}

std::string time_of_day() {
    const time_t now = time(nullptr);
    tm lt;
    localtime_r(&now, &lt);
    char buf[64];
    return strftime(buf, sizeof buf, "%X", &lt) ? buf : "";
}

// Results of the worker, handed to the loop through a pipe that wakes it.
struct Mailbox {
    // Guards full and result, which the worker writes and the loop takes. The pipe carries no
    // data, only the wake-up.
    std::mutex mu;
    bool full = false;
    Lookup result;
    int pipe[2] = {-1, -1};
};

}  // namespace

int main(int argc, char **argv) {
    std::string path;
    const int rc = parse_watch_command_line(argc, argv, "addrwatchd",
                                            "Exit codes: 0 stopped by a signal, 1 usage error, 2 settings file refused,\n"
                                            "3 could not start.\n",
                                            &path);
    if (rc >= 0) return rc;

    WatchSettings settings;
    std::string error;
    if (!read_watch_settings(path.c_str(), settings, &error)) {
        std::fprintf(stderr, "addrwatchd: %s\n", error.c_str());
        return ADDRWATCH_EXIT_SETTINGS;
    }

    Mailbox box;
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(box.pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("addrwatchd: pipe");
        return ADDRWATCH_EXIT_SETUP;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // Declared after box and so destroyed before it: the destructor joins the thread, whose
    // callback still writes to box.
    QueryWorker worker;
    Watch w;
    w.settings = settings;
    w.hooks.start_script = start_script;
    w.hooks.time_of_day = time_of_day;
    w.hooks.report = [](WatchEvent e, const std::string &line) {
        if (e != WatchEvent::Tick) print_line(line);
    };
    w.hooks.begin_query = [&] {
        // The callback runs on the worker's thread, so it leaves w alone. It stores the result
        // before writing the byte, so a loop woken by that byte finds the box full.
        worker.start(settings.WATCH_HOST, settings.RESOLVERS, [&box](const Lookup &r) {
            {
                std::lock_guard<std::mutex> g(box.mu);
                box.result = r;
                box.full = true;
            }
            const char c = 'q';
            (void)!write(box.pipe[1], &c, 1);
        });
    };

    print_line(std::string("addrwatchd ") + TALVEX_PROJECT_VERSION + " started with " + path);
    int64_t next_tick = monotonic_ms() + 1000;
    watch_start(w, monotonic_ms());

    for (;;) {
        // Sleeps until the next tick or the end of the running pause, whichever is sooner: with
        // 700 ms to the tick and 200 ms to the pause's end, poll waits 200 ms. A negative due
        // means no pause is running.
        int64_t wake = next_tick;
        const int64_t due = watch_due_ms(w);
        if (due >= 0 && due < wake) wake = due;
        const int64_t left = wake - monotonic_ms();
        pollfd fds[2] = {{signal_pipe[0], POLLIN, 0}, {box.pipe[0], POLLIN, 0}};
        poll(fds, 2, left > 0 ? static_cast<int>(left) : 0);

        // Looked at before answers, due steps and ticks, so that once the signal is read nothing
        // further is started.
        unsigned char sig = 0;
        if (read(signal_pipe[0], &sig, 1) == 1) {
            print_line(std::string("Stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") +
                       (watch_busy(w) ? ": the rest of the sequence is not started" : ""));
            worker.cancel();
            return ADDRWATCH_EXIT_STOPPED;
        }
        // Emptied before the box is looked at. In the other order, a result stored in between
        // would lose its wake-up byte and lie in the box until the next tick.
        char drain[16];
        while (read(box.pipe[0], drain, sizeof drain) > 0) {
        }
        Lookup result;
        bool answered = false;
        {
            std::lock_guard<std::mutex> g(box.mu);
            if (box.full) {
                result = box.result;
                box.full = false;
                answered = true;
            }
        }
        int64_t now = monotonic_ms();
        if (answered) watch_answer(w, result, now);
        watch_run_due(w, now);
        if (now >= next_tick) {
            watch_tick(w, now);
            // Counts from the planned time, not from now, so delays don't add up: a tick planned
            // for 10000 and run at 10030 is followed by 11000. When now is already 25400, 11000
            // has passed and the next one is 26400.
            next_tick += 1000;
            // After a stall (a suspended machine) ticks resume from now, not in a burst.
            if (next_tick <= now) next_tick = now + 1000;
        }
    }
}
