// SPDX-License-Identifier: GPL-2.0-or-later
// A program run as a child process of a test: its standard output (and its
// standard error, when asked) comes through a pipe; a child still running when
// the object goes is killed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class Child {
public:
    Child() = default;
    // Starts at once, as start() does.
    explicit Child(const std::vector<std::string> &args, bool with_stderr = false);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // args[0] is the program's path; with_stderr sends standard error into the same pipe.
    bool start(const std::vector<std::string> &args, bool with_stderr = false);
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Collects output until it holds needle or the time is up.
    bool wait_for(const std::string &needle, int ms = 5000);
    // Keeps the pipe from filling while the test does other things.
    void read_pending();
    // The next whole line (without its end); false when none came in time or the output ended.
    bool line(std::string &out, int ms = 10000);
    // Reads up to the first line that starts with prefix.
    bool line_starting(const std::string &prefix, std::string &out, int ms = 10000);
    // Exit code (128 + the signal's number after a signal), or -1 when it did not end in time.
    int wait_exit(int ms = 5000);
    // Everything up to the end of the output, then the exit code as wait_exit gives it.
    int finish();

    // All output read so far.
    const std::string &output() const { return seen_; }

private:
    bool read_some(int timeout_ms);
    int reap(int status);

    pid_t pid_ = -1;
    int out_ = -1;
    std::string seen_;
    size_t line_at_ = 0;  // where the first line not yet returned by line() starts
};
