// SPDX-License-Identifier: GPL-2.0-or-later
#include "control.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/access_list.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/link_target.h"
#include "core/log.h"
#include "core/state.h"
#include "links/link_record.h"
#include "reports/status_json.h"
#include "site/rf_commands.h"
#include "talvex.h"

control_server::~control_server() {
    for (control_client &k : clients)
        if (k.fd >= 0) close(k.fd);
    if (listen_fd >= 0) close(listen_fd);
}

namespace {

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
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    const bool refused = connect(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
    close(s);
    return refused;
}

void drop(control_client &k) {
    if (k.fd >= 0) close(k.fd);
    k.fd = -1;
    k.len = 0;
}

// Replies leave in one write or not at all: a client that does not read never holds the loop.
void reply_and_close(control_client &k, const std::string &reply) {
    const std::string too_large = "ERR the reply is too large for the control socket\n";
    const std::string &text = reply.size() > CONTROL_REPLY_MAX ? too_large : reply;
    const ssize_t n = send(k.fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    const bool full = n < 0 ? errno == EAGAIN || errno == EWOULDBLOCK : static_cast<size_t>(n) != text.size();
    if (full)
        log_line("Control client dropped: %zu of its %zu reply bytes did not fit\n", text.size() - (n < 0 ? 0 : n),
                text.size());
    drop(k);
}

void accept_clients(control_server &c) {
    // Bounded per pass, so a flood of connections cannot keep the loop here.
    for (int i = 0; i < CONTROL_CLIENTS + 1; ++i) {
        const int fd = accept4(c.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        control_client *slot = nullptr;
        for (control_client &k : c.clients)
            if (k.fd < 0 && !slot) slot = &k;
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
        slot->uid = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) == 0 ? cred.uid : static_cast<unsigned>(-1);
        slot->fd = fd;
        slot->len = 0;
        slot->deadline_ms = clock_ms() + CONTROL_CLIENT_MS;
    }
}

void answer_line(control_client &k) {
    std::string line(k.line, k.len);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line != "status") {
        // Who changed what: every command is in the log with the user who gave it.
        char shown[CONTROL_LINE_MAX * 4 + 1];
        const size_t n = escape_text(line.data(), line.size(), shown, sizeof shown - 1);
        log_line("Control request from uid %u: %.*s\n", k.uid, static_cast<int>(n), shown);
    }
    reply_and_close(k, control_answer(line));
}

void serve_client(control_client &k) {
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
    const size_t from = k.len;
    k.len += static_cast<size_t>(n);
    const void *nl = std::memchr(k.line + from, '\n', k.len - from);
    if (nl) {
        k.len = static_cast<size_t>(static_cast<const char *>(nl) - k.line);
        answer_line(k);
    } else if (k.len == CONTROL_LINE_MAX) {
        reply_and_close(k, "ERR the request line is too long\n");
    }
}

std::vector<std::string> words(const std::string &line) {
    std::vector<std::string> w;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) w.push_back(line.substr(start, i - start));
    }
    return w;
}

std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// "B" -> 1; -1 for anything but one module letter.
int parse_module(const std::string &w) { return w.size() == 1 ? module_index(upper(w)[0]) : -1; }

std::string link_text(const link_record &r) { return call_cut(r.remote_call) + " " + r.remote_module; }

std::string invalid_module(const std::string &w) {
    char shown[40];
    const size_t n = escape_text(w.data(), w.size() < 8 ? w.size() : 8, shown, sizeof shown);
    return "ERR invalid module " + std::string(shown, n) + ": A, B or C\n";
}

std::string reply_line(const command_result &r) { return (r.ok ? "OK " : "ERR ") + r.text + "\n"; }

std::string link_request(const std::vector<std::string> &w) {
    const int idx = parse_module(w[1]);
    if (idx < 0) return invalid_module(w[1]);
    // In either case, as the module letter; a callsign of three to five characters is
    // padded as on the air ("K1ABCB" is K1ABC, module B).
    const std::string text = upper(w[2]);
    link_target t;
    if (parse_link_target(text.data(), text.size(), target_form::remote, t))
        return "ERR invalid target: a callsign and a module letter, as XRF001A\n";
    return reply_line(control_link(idx, t.call, t.module, asked_by(link_cause::control)));
}

std::string unlink_request(const std::vector<std::string> &w) {
    const int idx = parse_module(w[1]);
    if (idx < 0) return invalid_module(w[1]);
    return reply_line(control_unlink(idx, asked_by(link_cause::control)));
}

std::string reload_request() {
    const bool ok = command_reload_gateways();
    const std::string n = std::to_string(E().gwy_list.size());
    if (ok) return "OK gateway list reloaded: " + n + " systems\n";
    return std::string("ERR gateway list ") + cfg().GWYS + " could not be read; the " + n +
           " systems loaded before are kept\n";
}

std::string dongles_request(const std::string &w) {
    if (w == "on") {
        command_dongles(true);
        return "OK dongle connections are allowed\n";
    }
    if (w == "off") {
        const int removed = command_dongles(false);
        return "OK dongle connections are forbidden; " + std::to_string(removed) + " users removed\n";
    }
    return "ERR dongles wants on or off\n";
}

}  // namespace

command_result control_link(int idx, const char *call, char to_module, const link_asker &by) {
    const std::string module(1, static_cast<char>('A' + idx));
    const std::string target = call_cut(call) + " " + to_module;
    switch (command_link(idx, call, to_module, by)) {
    case link_outcome::requested: return {true, "requested", "module " + module + " is linking to " + target};
    case link_outcome::waiting: return {true, "waiting", "module " + module + " is linking to " + target};
    case link_outcome::already_linked:
        return {false, "already_linked", "module " + module + " is busy: linked to " + link_text(link_of(idx))};
    case link_outcome::conflict:
        for (const link_record &o : all_links())
            if (o.local_module != module[0] && link_in_use(o) && std::strcmp(o.remote_call, call) == 0 &&
                o.remote_module == to_module)
                return {false, "conflict", std::string("module ") + o.local_module + " is already linked to " + target};
        return {false, "conflict", "another module is already linked to " + target};
    case link_outcome::unknown_system:
        return {false, "unknown_system", "unknown system " + call_cut(call) + ": not in the gateway list"};
    case link_outcome::no_ipv6:
        return {false, "no_ipv6", call_cut(call) + " has only an IPv6 address and MY_TALVEX_IP6 is not set"};
    case link_outcome::denied: return {false, "denied", call_cut(call) + " is denied by the access list"};
    case link_outcome::refused: break;
    }
    return {false, "refused", "the gateway list's entry for " + call_cut(call) + " is unusable (the log says why)"};
}

command_result control_unlink(int idx, const link_asker &by) {
    const std::string module(1, static_cast<char>('A' + idx));
    const link_record before = link_of(idx);
    if (!command_unlink(idx, by)) return {true, "not_linked", "module " + module + " was not linked"};
    return {true, "unlinked", "module " + module + " unlinked from " + link_text(before)};
}

std::string control_answer(const std::string &line) {
    const std::vector<std::string> w = words(line);
    const size_t n = w.size();
    if (n == 1 && w[0] == "status") return "OK status\n" + status_json_text();
    if (n == 3 && w[0] == "link") return link_request(w);
    if (n == 2 && w[0] == "unlink") return unlink_request(w);
    if (n == 1 && w[0] == "reload") return reload_request();
    if (n == 2 && w[0] == "dongles") return dongles_request(w[1]);
    if (n == 1 && w[0] == "access") return "OK access\n" + access_report();
    return "ERR unknown request: status, link MODULE TARGET, unlink MODULE, reload, dongles on|off or access\n";
}

bool control_open(const char *path) {
    sockaddr_un a;
    if (!unix_address(path, a)) {
        log_line("Control socket %s not created: the path is too long\n", path);
        return false;
    }
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            log_line("Control socket %s not created: a file that is not a socket is in the way\n", path);
            return false;
        }
        if (!socket_is_stale(a)) {
            log_line("Control socket %s not created: another program answers on it\n", path);
            return false;
        }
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
    const bool bound = bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
    const int bind_errno = errno;
    umask(old_mask);
    if (!bound || listen(fd, 8) != 0 || lstat(path, &st) != 0) {
        log_line("Control socket %s not created: %s\n", path, std::strerror(bound ? errno : bind_errno));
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
        if (now >= k.deadline_ms) {
            log_line("Control client dropped: no request line within %d ms\n", CONTROL_CLIENT_MS);
            drop(k);
            continue;
        }
        wake_by(k.deadline_ms);
    }
}
