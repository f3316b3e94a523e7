// SPDX-License-Identifier: GPL-2.0-or-later
#include "control.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/clock.h"
#include "core/command_text.h"
#include "core/log.h"
#include "core/site_command.h"
#include "core/state.h"
#include "reports/status_json.h"
#include "site/run_command.h"
#include "top_state.h"

namespace {

// Fills in the address, or returns false for a path that leaves no room for its terminating zero.
// With the 108 bytes Linux gives sun_path, 107 characters still fit.
bool unix_address(const char *path, sockaddr_un &a) {
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof a.sun_path) return false;
    std::strcpy(a.sun_path, path);
    return true;
}

// Whether a program listens on the socket file at path. Only a refused connection proves
// the file stale: any other answer leaves it alone.
bool socket_is_stale(const sockaddr_un &a) {
    // Non-blocking, so a listener with a full queue gives an error at once instead of holding the
    // engine. That error is not a refusal, so the file counts as in use.
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    const bool refused = connect(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
    close(s);
    return refused;
}

// Frees the slot: fd -1 is what accept_clients looks for and what the other loops skip. Calling it
// on a free slot does no harm.
void drop(control_client &k) {
    if (k.fd >= 0) close(k.fd);
    k.fd = -1;
    k.len = 0;
}

// Replies leave in one write or not at all: a client that does not read never holds the loop.
void reply_and_close(control_client &k, const std::string &reply) {
    const std::string too_large = "ERR the reply is too large for the control socket\n";
    const std::string &text = reply.size() > CONTROL_REPLY_MAX ? too_large : reply;
    // MSG_NOSIGNAL matters when the client has already gone: the write then fails with an error
    // instead of raising SIGPIPE.
    const ssize_t n = send(k.fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // Either nothing fitted or only a part did. If 3000 of 5000 bytes were taken, the log says
    // that 2000 of 5000 did not fit. Other errors, such as a client that has left, are not logged.
    const bool full = n < 0 ? errno == EAGAIN || errno == EWOULDBLOCK : static_cast<size_t>(n) != text.size();
    if (full)
        log_line("Control client dropped: %zu of its %zu reply bytes did not fit\n", text.size() - (n < 0 ? 0 : n),
                text.size());
    // Closing is also the end mark of the reply: talvexctl reads until the connection ends.
    drop(k);
}

void accept_clients(control_server &c) {
    // Bounded per pass, so a flood of connections cannot keep the loop here.
    for (int i = 0; i < CONTROL_CLIENTS + 1; ++i) {
        // The listening socket is non-blocking, so an empty queue ends the loop here.
        const int fd = accept4(c.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        control_client *slot = nullptr;
        for (control_client &k : c.clients)
            if (k.fd < 0 && !slot) slot = &k;
        // A descriptor of FD_SETSIZE or more cannot be put in an fd_set, so it is turned away like
        // a client without a free slot.
        if (!slot || fd >= FD_SETSIZE) {
            static const char busy[] = "ERR busy: too many control clients at once\n";
            (void)!send(fd, busy, sizeof busy - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
            close(fd);
            continue;
        }
        // Room for the largest reply, so it leaves in one write.
        const int sndbuf = static_cast<int>(CONTROL_REPLY_MAX) * 2;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        ucred cred{};
        socklen_t cl = sizeof cred;
        // The uid comes from the kernel, not from anything the client sends. If it cannot be read,
        // the log shows 4294967295.
        slot->uid = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) == 0 ? cred.uid : static_cast<unsigned>(-1);
        slot->fd = fd;
        slot->len = 0;
        // Set once and not extended by later input, so a client that sends a byte now and then is
        // still dropped in time.
        slot->deadline_ms = clock_ms() + CONTROL_CLIENT_MS;
    }
}

// Runs the collected line, which no longer has its '\n', and ends the connection. One '\r' at the
// end is removed, so CRLF line ends work too.
void answer_line(control_client &k) {
    std::string line(k.line, k.len);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line != "status") {
        // Who changed what: every command is in the log with the user who gave it.
        char shown[CONTROL_LINE_MAX * 4 + 1];
        const size_t n = escape_text(line.data(), line.size(), shown, sizeof shown - 1);
        // The length is passed along, so the text needs no terminating zero.
        log_line("Control request from uid %u: %.*s\n", k.uid, static_cast<int>(n), shown);
    }
    reply_and_close(k, control_answer(line));
}

// Reads once per call and keeps a partial line in the slot until the next call.
void serve_client(control_client &k) {
    // The size is never zero here: a full buffer without a line end is answered and dropped below.
    // With a size of zero, recv would return 0 and look like a closed connection.
    const ssize_t n = recv(k.fd, k.line + k.len, CONTROL_LINE_MAX - k.len, MSG_DONTWAIT);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) drop(k);
        return;
    }
    if (n == 0) {
        // The client closed its side: a last line without its line end still counts.
        if (k.len > 0)
            answer_line(k);
        else
            drop(k);
        return;
    }
    // Only the new bytes are searched, since earlier ones held no line end. With "sta" and then
    // "tus\n", from is 3, the line end is found at 6, and the line is "status".
    const size_t from = k.len;
    k.len += static_cast<size_t>(n);
    const void *nl = std::memchr(k.line + from, '\n', k.len - from);
    if (nl) {
        // Whatever follows the line end is cut off: a connection carries one request.
        k.len = static_cast<size_t>(static_cast<const char *>(nl) - k.line);
        answer_line(k);
    } else if (k.len == CONTROL_LINE_MAX) {
        reply_and_close(k, "ERR the request line is too long\n");
    }
}

// The request's reply: what running it came to, or why it is no request.
std::string answer_of(const control_request &r) {
    if (r.fault == request_fault::bad_word) return "ERR " + word_fault_text(r.word, r.bad) + "\n";
    if (r.fault != request_fault::none) return "ERR unknown request: " + control_requests() + "\n";
    const command_outcome o = run_command(r.command, {asked_by(link_cause::control)});
    // These two replies put their text after the first line, and talvexctl recognises them by
    // exactly that line. Other replies are a single line whose "OK " or "ERR " prefix it strips.
    if (o.result == command_result::status) return "OK status\n" + status_json_text();
    if (o.result == command_result::access) return "OK access\n" + o.detail;
    const command_reply reply = reply_of(o);
    return (reply.ok ? "OK " : "ERR ") + reply.text + "\n";
}

}  // namespace

// Takes the line without its line end and needs no client; the log entry with the uid is made in
// answer_line.
std::string control_answer(const std::string &line) { return answer_of(parse_control_line(line)); }

// The server is stored only after every step has worked, so the functions below find either a
// listening socket or, after a first failed try, no server at all.
bool control_open(const char *path) {
    sockaddr_un a;
    if (!unix_address(path, a)) {
        log_line("Control socket %s not created: the path is too long\n", path);
        return false;
    }
    struct stat st;
    // lstat looks at the name itself, so a symbolic link is refused as not a socket, even if it
    // points to one.
    if (lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            log_line("Control socket %s not created: a file that is not a socket is in the way\n", path);
            return false;
        }
        if (!socket_is_stale(a)) {
            log_line("Control socket %s not created: another program answers on it\n", path);
            return false;
        }
        // bind fails on a name that already exists, so the stale file has to go first.
        if (unlink(path) != 0) {
            log_line("Control socket %s not created: the stale one cannot be removed: %s\n", path, std::strerror(errno));
            return false;
        }
        log_line("Control socket %s: removed a stale one\n", path);
    }

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_line("Control socket %s not created: %s\n", path, std::strerror(errno));
        return false;
    }
    // The file is made with its final mode: owner and group only, from the first moment.
    const mode_t old_mask = umask(0117);
    // bind creates the file with 0777 less the mask: 0777 & ~0117 = 0660.
    const bool bound = bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
    const int bind_errno = errno;
    // The mask belongs to the whole process, so it is put back before anything else can create a
    // file.
    umask(old_mask);
    // The second lstat reads our new file; control_close later compares its device and inode.
    if (!bound || listen(fd, 8) != 0 || lstat(path, &st) != 0) {
        log_line("Control socket %s not created: %s\n", path, std::strerror(bound ? errno : bind_errno));
        // Without a successful bind the file at this path is not ours and must stay.
        if (bound) unlink(path);
        close(fd);
        return false;
    }
    auto c = std::make_unique<control_server>();
    c->listen_fd = fd;
    c->path = path;
    c->dev = st.st_dev;
    c->ino = st.st_ino;
    T().control = std::move(c);
    log_line("Control socket %s ready\n", path);
    return true;
}

void control_close() {
    std::unique_ptr<control_server> &server = T().control;
    if (!server) return;
    struct stat st;
    // Another engine may have replaced it meanwhile: only our own file goes.
    if (lstat(server->path.c_str(), &st) == 0 && st.st_dev == server->dev && st.st_ino == server->ino)
        unlink(server->path.c_str());
    server.reset();
}

// Adds to a set the caller has prepared and only ever raises maxfd, so other descriptors can share
// both.
void control_fds(fd_set &rd, int &maxfd) {
    control_server *c = T().control.get();
    if (!c) return;
    auto add = [&](int fd) {
        if (fd < 0 || fd >= FD_SETSIZE) return;
        FD_SET(fd, &rd);
        if (fd > maxfd) maxfd = fd;
    };
    add(c->listen_fd);
    for (const control_client &k : c->clients) add(k.fd);
}

// Expects the set as select left it. Clients come before the listener, so slots freed in this pass
// can be taken at once, and a new descriptor is not tested against a set made before it existed.
void control_process(const fd_set &rd) {
    control_server *c = T().control.get();
    if (!c) return;
    for (control_client &k : c->clients)
        if (k.fd >= 0 && FD_ISSET(k.fd, &rd)) serve_client(k);
    if (c->listen_fd >= 0 && FD_ISSET(c->listen_fd, &rd)) accept_clients(*c);
}

void control_timers() {
    control_server *c = T().control.get();
    if (!c) return;
    const int64_t now = clock_ms();
    for (control_client &k : c->clients) {
        if (k.fd < 0) continue;
        // The client gets no reply, only the closed connection. A partial line is discarded with
        // it.
        if (now >= k.deadline_ms) {
            log_line("Control client dropped: no request line within %d ms\n", CONTROL_CLIENT_MS);
            drop(k);
            continue;
        }
        // Each client still waiting passes on its deadline, so this has to run again on every
        // pass.
        wake_by(k.deadline_ms);
    }
}
