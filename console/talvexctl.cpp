// SPDX-License-Identifier: GPL-2.0-or-later
// talvexctl: status and commands for a running talvex through its control socket.
#include <getopt.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/site_command.h"

namespace {

constexpr int EXIT_DONE = 0;
constexpr int EXIT_USAGE = 1;
constexpr int EXIT_REFUSED = 2;
constexpr int EXIT_NO_ENGINE = 3;
constexpr int ANSWER_MS = 10000;
constexpr size_t REPLY_MAX = 1024 * 1024;

const char DEFAULT_SOCKET[] = "/run/talvex/control";

const char USAGE[] =
    "Usage: talvexctl [--socket PATH] COMMAND\n"
    "       talvexctl --help | --version\n"
    "\n"
    "Asks the running talvex for its status or gives it a command, as the site's owner.\n"
    "\n"
    "Commands:\n"
    "  status               the status JSON document (as STATUS_JSON holds it)\n"
    "  link MODULE TARGET   link MODULE (A, B or C) to TARGET, a system of the gateway\n"
    "                       list and its module, e.g. XRF001A, REF001C, DCS001C\n"
    "  unlink MODULE        unlink MODULE\n"
    "  reload               read the gateway list again\n"
    "  dongles on|off       allow or forbid dongle users (off removes those connected)\n"
    "  access               the access list's rules in force, each with how often it\n"
    "                       matched since the list was read\n"
    "  record MODULE NAME   record the phrase NAME (voice/A, linked, ...) from the next\n"
    "                       transmission on MODULE by an administrator, within 60 s\n"
    "\n"
    "  --socket PATH  the engine's CONTROL_SOCKET (default /run/talvex/control)\n"
    "  --help         this text\n"
    "  --version      the program name and version\n"
    "\n"
    "Exit codes: 0 done, 1 usage error, 2 refused (the reason on standard error),\n"
    "3 no engine answers at the socket.\n";

int usage_error(const std::string &what) {
    fprintf(stderr, "talvexctl: %s\n(talvexctl --help shows the usage)\n", what.c_str());
    return EXIT_USAGE;
}

// The request line for the command words, or "" with why in error. The words are read by
// the engine's own grammar; a module or a target it cannot take is still sent, so that the
// engine refuses it in its words and logs who tried.
std::string request_of(int argc, char **argv, std::string &error) {
    const std::vector<std::string> words(argv, argv + argc);
    const control_request r = parse_control_words(words);
    switch (r.fault) {
    case request_fault::no_command: error = "no command given"; return "";
    case request_fault::unknown_name: error = "unknown command " + words[0]; return "";
    case request_fault::word_count: error = std::string("usage: talvexctl ") + r.usage; return "";
    case request_fault::none:
    case request_fault::bad_word: break;
    }
    std::string line = words[0];
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string &w = words[i];
        // One word each: the request is a line of words.
        if (w.empty() || w.find_first_of(" \t\r\n") != std::string::npos) {
            error = "\"" + w + "\" is not one word";
            return "";
        }
        line += " " + w;
    }
    // A word that must be one of a few is the command's usage, not the engine's to refuse.
    if (r.word == word_fault::on_off) {
        error = std::string("usage: talvexctl ") + r.usage;
        return "";
    }
    return line + "\n";
}

int no_engine(const std::string &path, const std::string &why) {
    fprintf(stderr, "talvexctl: no engine at %s: %s\n", path.c_str(), why.c_str());
    return EXIT_NO_ENGINE;
}

bool in_group_now(gid_t gid) {
    if (getegid() == gid) return true;
    const int n = getgroups(0, nullptr);
    std::vector<gid_t> ids(n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0 && getgroups(n, ids.data()) == n)
        for (gid_t g : ids)
            if (g == gid) return true;
    return false;
}

// The engine makes its socket for its own user and group only (mode 0660); the package's
// service runs as talvex:talvex. Says who may use it and how to become one of them.
int not_permitted(const std::string &path, int err) {
    fprintf(stderr, "talvexctl: cannot use the control socket %s: %s\n", path.c_str(), strerror(err));
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "talvexctl: a folder on the way to %s is closed to you; try it with sudo\n", path.c_str());
        return EXIT_NO_ENGINE;
    }
    // Each lookup's answer is copied at once: the next one may overwrite it.
    const passwd *owner = getpwuid(st.st_uid);
    const std::string owner_name = owner ? owner->pw_name : std::to_string(st.st_uid);
    const passwd *me = getpwuid(getuid());
    const std::string me_name = me ? me->pw_name : "$USER";
    const bool primary = me && me->pw_gid == st.st_gid;
    const group *g = getgrgid(st.st_gid);
    const std::string group_name = g ? g->gr_name : std::to_string(st.st_gid);
    bool listed = primary;
    for (char **m = g ? g->gr_mem : nullptr; m && !listed && *m; ++m) listed = me_name == *m;
    fprintf(stderr, "talvexctl: only the user %s and the group %s may use it (mode %04o)\n", owner_name.c_str(),
            group_name.c_str(), static_cast<unsigned>(st.st_mode & 07777));
    if (listed && !in_group_now(st.st_gid))
        fprintf(stderr, "talvexctl: you are in the group %s, but this login started before you were: log in again\n",
                group_name.c_str());
    else
        fprintf(stderr, "talvexctl: join the group with: sudo adduser %s %s, then log in again\n", me_name.c_str(),
                group_name.c_str());
    return EXIT_NO_ENGINE;
}

// Sends the request and reads the reply until the engine closes the connection.
int exchange(const std::string &path, const std::string &request, std::string &reply) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return usage_error("the socket path is too long");
    std::memcpy(a.sun_path, path.c_str(), path.size());
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return no_engine(path, strerror(errno));
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        const int err = errno;
        close(s);
        if (err == EACCES || err == EPERM) return not_permitted(path, err);
        no_engine(path, strerror(err));
        // Nothing listens there: talvex is down, or its CONTROL_SOCKET names another path.
        fprintf(stderr, "talvexctl: start talvex, or name its CONTROL_SOCKET with --socket PATH if it is not this one\n");
        return EXIT_NO_ENGINE;
    }
    if (send(s, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        const int err = errno;
        close(s);
        return no_engine(path, strerror(err));
    }
    char buf[8192];
    for (;;) {
        pollfd p{s, POLLIN, 0};
        const int r = poll(&p, 1, ANSWER_MS);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            close(s);
            return no_engine(path, "no answer within 10 seconds");
        }
        const ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
        if (reply.size() > REPLY_MAX) break;
    }
    close(s);
    return EXIT_DONE;
}

}  // namespace

int main(int argc, char **argv) {
    std::string path = DEFAULT_SOCKET;
    static const option options[] = {
        {"socket", required_argument, nullptr, 's'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int opt;
    // "+": options end at the command, so its words are never taken for options;
    // ":": a missing value is told apart from an unknown option.
    while ((opt = getopt_long(argc, argv, "+:hs:", options, nullptr)) != -1) {
        switch (opt) {
        case 's': path = optarg; break;
        case 'h': fputs(USAGE, stdout); return EXIT_DONE;
        case 'V': printf("talvexctl %s\n", TALVEX_PROJECT_VERSION); return EXIT_DONE;
        case ':': return usage_error(std::string(argv[optind - 1]) + " wants a value");
        default: return usage_error(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    std::string error;
    const std::string request = request_of(argc - optind, argv + optind, error);
    if (request.empty()) return usage_error(error);

    std::string reply;
    const int code = exchange(path, request, reply);
    if (code != EXIT_DONE) return code;

    const size_t eol = reply.find('\n');
    const std::string first = reply.substr(0, eol);
    const std::string rest = eol == std::string::npos ? "" : reply.substr(eol + 1);
    if (first.compare(0, 3, "OK ") == 0) {
        // The status document and the access list follow their first line; every other reply is the line.
        if (first == "OK status" || first == "OK access")
            fwrite(rest.data(), 1, rest.size(), stdout);
        else
            printf("%s\n", first.c_str() + 3);
        return EXIT_DONE;
    }
    if (first.compare(0, 4, "ERR ") == 0) {
        fprintf(stderr, "talvexctl: %s\n", first.c_str() + 4);
        return EXIT_REFUSED;
    }
    return no_engine(path, reply.empty() ? "the connection closed without a reply" : "an answer talvexctl does not understand");
}
