// SPDX-License-Identifier: GPL-2.0-or-later
#include "query_worker.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

QueryWorker::QueryWorker() {
    // Without a pipe lookups still run, but cancel can then only wait for them to end by
    // themselves.
    if (pipe2(cancel_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) cancel_pipe_[0] = cancel_pipe_[1] = -1;
}

QueryWorker::~QueryWorker() {
    cancel();
    if (cancel_pipe_[0] >= 0) close(cancel_pipe_[0]);
    if (cancel_pipe_[1] >= 0) close(cancel_pipe_[1]);
}

void QueryWorker::cancel() {
    if (!thread_.joinable()) return;
    if (cancel_pipe_[1] >= 0) {
        const char c = 'x';
        (void)!write(cancel_pipe_[1], &c, 1);
    }
    // Joined before the pipe is emptied; otherwise the byte could be gone before the lookup polls
    // for it.
    thread_.join();
    // Empties the pipe for the next lookup.
    char buf[16];
    while (cancel_pipe_[0] >= 0 && read(cancel_pipe_[0], buf, sizeof buf) > 0) {
    }
}

void QueryWorker::start(const std::string &host, const std::string &resolvers,
                        std::function<void(const Lookup &)> done) {
    cancel();
    const int fd = cancel_pipe_[0];
    // The strings are captured by copy, as the thread may outlive the caller's. done runs on this
    // thread and must not call start or cancel, which would join the thread to itself.
    thread_ = std::thread([host, resolvers, done, fd] {
        const Lookup r = resolve_host(host, resolvers, fd);
        if (r.error != "cancelled") done(r);
    });
}

int64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
