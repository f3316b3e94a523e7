#include "start_script.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char **environ;

namespace {

// What runs in the forked children of a threaded program: async-signal-safe
// calls only, nothing allocated.

void report_errno(int fd, int code) {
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

void mark_cloexec_from_3() {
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

[[noreturn]] void exec_script(const char *path, char *const argv[], int errfd) {
    setsid();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0 && devnull != 0) {
        dup2(devnull, 0);
        close(devnull);
    }
    mark_cloexec_from_3();
    execve(path, argv, environ);
    report_errno(errfd, errno);
    _exit(127);
}

}  // namespace

bool start_script(const std::string &path, std::string *why) {
    std::string dummy;
    if (!why) why = &dummy;
    why->clear();
    std::string arg0 = path;
    char *argv[] = {&arg0[0], nullptr};

    // A failed exec reports its errno through the pipe; a successful one closes it.
    int pfd[2];
    if (pipe2(pfd, O_CLOEXEC) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    // Double fork: the middle child ends at once, the script is adopted by init.
    const pid_t mid = fork();
    if (mid < 0) {
        *why = std::strerror(errno);
        close(pfd[0]);
        close(pfd[1]);
        return false;
    }
    if (mid == 0) {
        close(pfd[0]);
        const pid_t pid = fork();
        if (pid < 0) {
            report_errno(pfd[1], errno);
            _exit(127);
        }
        if (pid == 0) exec_script(path.c_str(), argv, pfd[1]);
        _exit(0);
    }
    close(pfd[1]);
    while (waitpid(mid, nullptr, 0) < 0 && errno == EINTR) {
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
        *why = std::strerror(code ? code : EIO);
        return false;
    }
    return true;
}
