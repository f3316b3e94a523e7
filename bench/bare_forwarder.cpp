// SPDX-License-Identifier: GPL-2.0-or-later
// The benchmark's yardstick: receives datagrams on one loopback socket and sends each one
// to every destination with one sendto per destination, nothing else. Ends by itself
// after --seconds, or on SIGTERM.
//
//   bare_forwarder --listen 127.0.0.1:PORT [--seconds N] DEST_IP:PORT ...
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stop_requested = 0;
void on_term(int) { stop_requested = 1; }

bool parse(const std::string &s, sockaddr_in &a) {
    const size_t colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(s.c_str() + colon + 1)));
    // Loopback only: this tool never sends anywhere else.
    return inet_pton(AF_INET, s.substr(0, colon).c_str(), &a.sin_addr) == 1 &&
           (ntohl(a.sin_addr.s_addr) >> 24) == 127 && a.sin_port != 0;
}

}  // namespace

int main(int argc, char **argv) {
    sockaddr_in listen_at{};
    bool have_listen = false;
    long seconds = 600;
    std::vector<sockaddr_in> dests;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--listen" && i + 1 < argc) {
            have_listen = parse(argv[++i], listen_at);
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atol(argv[++i]);
        } else {
            sockaddr_in d;
            if (!parse(a, d)) {
                std::fprintf(stderr, "bare_forwarder: not a loopback IP:PORT: %s\n", a.c_str());
                return 2;
            }
            dests.push_back(d);
        }
    }
    if (!have_listen || seconds <= 0) {
        std::fprintf(stderr, "usage: bare_forwarder --listen 127.0.0.1:PORT [--seconds N] DEST_IP:PORT ...\n");
        return 2;
    }
    std::signal(SIGTERM, on_term);
    std::signal(SIGINT, on_term);

    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&listen_at), sizeof listen_at) != 0) {
        std::perror("bare_forwarder: bind");
        return 1;
    }
    // Blocks in recv like a plain forwarder; wakes a few times a second to see the end.
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const time_t end = time(nullptr) + seconds;

    unsigned char buf[2048];
    while (!stop_requested && time(nullptr) < end) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) continue;
        for (const sockaddr_in &d : dests)
            sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr *>(&d), sizeof d);
    }
    close(fd);
    return 0;
}
