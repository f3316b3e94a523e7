// SPDX-License-Identifier: GPL-2.0-or-later
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "time_factor.h"

namespace {

using Clock = std::chrono::steady_clock;

// Held at 0 or above, because poll takes a negative timeout as no limit at all.
int ms_left(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

Child::Child(const std::vector<std::string> &args, bool with_stderr) { start(args, with_stderr); }

// After reap() pid_ is -1, so a child already collected gets no signal; one still running is
// killed and waited for, leaving no zombie.
Child::~Child() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
}

bool Child::start(const std::vector<std::string> &args, bool with_stderr) {
    if (args.empty()) return false;
    // Everything the child needs is made before the fork: between fork and exec a
    // process with threads may only make async-signal-safe calls.
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int p[2];
    // Both ends close at exec; the copies dup2 makes on 1 and 2 do not carry the flag, so the
    // program keeps those.
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(p[1], 1);
        if (with_stderr) dup2(p[1], 2);
        execv(argv[0], argv.data());
        // The exec failed: _exit skips the exit handlers and stdio buffers inherited from the
        // test. start() still returns true, and the failure shows as exit code 127.
        _exit(127);
    }
    // While the parent held a write end, read would not see the end of the output.
    close(p[1]);
    out_ = p[0];
    return pid_ > 0;
}

bool Child::read_some(int timeout_ms) {
    pollfd pf{out_, POLLIN, 0};
    if (poll(&pf, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    seen_.append(buf, static_cast<size_t>(n));
    return true;
}

bool Child::wait_for(const std::string &needle, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(event_wait_ms(ms));
    while (seen_.find(needle) == std::string::npos) {
        if (!read_some(ms_left(end))) return false;
    }
    return true;
}

void Child::read_pending() {
    while (read_some(0)) {
    }
}

bool Child::line(std::string &out, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(event_wait_ms(ms));
    for (;;) {
        // A part line stays in seen_, and the search starts again from line_at_ once more output
        // has come.
        const size_t nl = seen_.find('\n', line_at_);
        if (nl != std::string::npos) {
            out = seen_.substr(line_at_, nl - line_at_);
            line_at_ = nl + 1;
            return true;
        }
        if (!read_some(ms_left(end))) return false;
    }
}

bool Child::line_starting(const std::string &prefix, std::string &out, int ms) {
    while (line(out, ms))
        if (out.rfind(prefix, 0) == 0) return true;
    return false;
}

// pid_ goes to -1 because the system may reuse the number. A child ended by signal 9 gives 128 + 9
// = 137.
int Child::reap(int status) {
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Child::wait_exit(int ms) {
    if (pid_ <= 0) return -1;
    const auto end = Clock::now() + std::chrono::milliseconds(event_wait_ms(ms));
    do {
        // Emptied on each round, since a child blocked on a full pipe would not exit.
        read_pending();
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) return reap(st);
        usleep(10000);
    } while (ms_left(end) > 0);
    return -1;
}

int Child::finish() {
    if (pid_ <= 0) return -1;
    while (read_some(20000)) {
    }
    int st = 0;
    if (waitpid(pid_, &st, 0) != pid_) return -1;
    return reap(st);
}
