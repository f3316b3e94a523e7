// SPDX-License-Identifier: GPL-2.0-or-later
#include "core/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char **environ;

namespace {

// The children are forks of a threaded program: from fork to execve they make only
// async-signal-safe calls and allocate nothing.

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

// Descriptors opened without close-on-exec (the engine's log file, for one) must
// not reach the program.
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

// Our handlers must not run in the child once its signals are unblocked. Ignored
// signals stay ignored, as a program started by a shell would find them, but for
// SIGPIPE: we ignore it for our sockets, a script expects to die of it.
void default_handlers() {
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa;
        if (sigaction(sig, nullptr, &sa) != 0 || sa.sa_handler == SIG_DFL) continue;
        if (sa.sa_handler == SIG_IGN && sig != SIGPIPE) continue;
        sa.sa_handler = SIG_DFL;
        sa.sa_flags = 0;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

[[noreturn]] void exec_program(const char *path, char *const argv[], int devnull, int errfd) {
    default_handlers();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // With our standard input closed, /dev/null came as descriptor 0, close-on-exec.
    const int in = devnull == 0 ? fcntl(0, F_SETFD, 0) : dup2(devnull, 0);
    if (in < 0) {
        write_errno(errfd, errno);
        _exit(127);
    }
    cloexec_from_3();
    execve(path, argv, environ);
    write_errno(errfd, errno);
    _exit(127);
}

int read_errno(int fd) {
    int code = 0;
    size_t got = 0;
    char *dst = reinterpret_cast<char *>(&code);
    for (;;) {
        const ssize_t n = read(fd, dst + got, sizeof code - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        if (got == sizeof code) break;
    }
    if (got < sizeof code) return 0;
    return code ? code : EIO;
}

}  // namespace

int start_detached(const char *path, char *const argv[]) {
    if (!path || !argv) return EINVAL;

    // Everything the children use is made before fork.
    const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0) return errno;
    // A failed exec reports its errno through this pipe; a successful one closes it
    // (close-on-exec) and we read end of file.
    int pfd[2];
    if (pipe2(pfd, O_CLOEXEC) != 0) {
        const int code = errno;
        close(devnull);
        return code;
    }

    // Blocked from fork until the child has set our handlers aside.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);

    // Double fork: the middle child ends at once and is reaped here, so the program
    // is adopted by init and never becomes our zombie.
    const pid_t mid = fork();
    if (mid == 0) {
        // The session is made here, so the program leads none and cannot take a
        // terminal it opens as its controlling one.
        setsid();
        close(pfd[0]);
        const pid_t pid = fork();
        if (pid == 0) exec_program(path, argv, devnull, pfd[1]);
        if (pid < 0) {
            write_errno(pfd[1], errno);
            _exit(127);
        }
        _exit(0);
    }
    const int fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(pfd[1]);
    close(devnull);
    if (mid < 0) {
        close(pfd[0]);
        return fork_errno;
    }
    while (waitpid(mid, nullptr, 0) < 0 && errno == EINTR) {
    }
    const int code = read_errno(pfd[0]);
    close(pfd[0]);
    return code;
}
