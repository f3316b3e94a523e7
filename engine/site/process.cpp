#include "site/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

extern char **environ;

std::vector<std::string> split_command_line(const char *cmdline) {
    std::vector<std::string> words;
    if (!cmdline) return words;
    std::string cur;
    bool in_word = false, quoted = false;
    for (const char *p = cmdline; *p; ++p) {
        const char c = *p;
        if (!quoted && (c == ' ' || c == '\t')) {
            if (in_word) words.push_back(cur);
            cur.clear();
            in_word = false;
        } else if (c == '"') {
            quoted = !quoted;
            in_word = true;  // "" is an empty word
        } else {
            cur += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(cur);
    return words;
}

namespace {

// Everything below runs in forked children of a threaded process: only
// async-signal-safe calls, no allocation.

void write_errno(int fd, int code) {
    const char *p = reinterpret_cast<const char *>(&code);
    size_t left = sizeof code;
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Descriptors the engine opened without close-on-exec (the log file, for one)
// must not reach the script.
void cloexec_from_3() {
#if defined(SYS_close_range)
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = 3; fd < max; ++fd) {
        const int fl = fcntl(fd, F_GETFD);
        if (fl >= 0) fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
    }
}

[[noreturn]] void run_grandchild(const char *program, char *const argv[], int errfd) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    cloexec_from_3();
    execve(program, argv, environ);
    write_errno(errfd, errno);
    _exit(127);
}

}  // namespace

bool start_process(const char *program, const char *cmdline, int *err) {
    int dummy;
    if (!err) err = &dummy;
    *err = 0;
    if (!program) {
        *err = EINVAL;
        return false;
    }

    // Everything the children need is built before fork.
    std::vector<std::string> words = split_command_line(cmdline);
    std::vector<char *> argv;
    argv.reserve(words.size() + 2);
    argv.push_back(const_cast<char *>(program));
    for (std::string &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);

    // The grandchild reports a failed exec through this pipe; a successful exec
    // closes it (close-on-exec) and the parent reads end of file.
    int pfd[2];
    if (pipe2(pfd, O_CLOEXEC) != 0) {
        *err = errno;
        return false;
    }

    // Double fork: the middle child exits at once and is reaped here, so the
    // script is adopted by init and never becomes our zombie.
    const pid_t mid = fork();
    if (mid < 0) {
        *err = errno;
        close(pfd[0]);
        close(pfd[1]);
        return false;
    }
    if (mid == 0) {
        close(pfd[0]);
        const pid_t pid = fork();
        if (pid < 0) {
            write_errno(pfd[1], errno);
            _exit(127);
        }
        if (pid == 0) run_grandchild(program, argv.data(), pfd[1]);
        _exit(0);
    }

    close(pfd[1]);
    int status;
    while (waitpid(mid, &status, 0) < 0 && errno == EINTR) {
    }

    int code = 0;
    size_t got = 0;
    char *dst = reinterpret_cast<char *>(&code);
    for (;;) {
        const ssize_t n = read(pfd[0], dst + got, sizeof code - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        if (got == sizeof code) break;
    }
    close(pfd[0]);
    if (got == sizeof code) {
        *err = code ? code : EIO;
        return false;
    }
    return true;
}
