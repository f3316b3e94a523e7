// SPDX-License-Identifier: GPL-2.0-or-later
// Runs resolve_host on a thread of its own, so that neither program's loop
// ever waits on DNS.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "resolve_host.h"

class QueryWorker {
public:
    QueryWorker();
    // Cancels a running lookup and waits for its thread, which ends at once.
    ~QueryWorker();
    QueryWorker(const QueryWorker &) = delete;
    QueryWorker &operator=(const QueryWorker &) = delete;

    // Starts one lookup; done is called on the worker thread with its result.
    // A lookup still running is cancelled first (its result is dropped).
    void start(const std::string &host, const std::string &resolvers, std::function<void(const Lookup &)> done);
    void cancel();

private:
    std::thread thread_;
    int cancel_pipe_[2] = {-1, -1};
};

// Monotonic milliseconds, the programs' clock for ticks and pauses.
int64_t monotonic_ms();
