// SPDX-License-Identifier: GPL-2.0-or-later
// addrwatch_fakedns IP PORT ANSWERS: a DNS server for trying the watchdog on
// loopback. ANSWERS holds lines "name address [address ...]" (comments as in talvex's
// files), IPv4 addresses for the A answer and IPv6 ones for the AAAA answer; the file
// is read again whenever it changes, so editing it changes the answer.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "core/text.h"
#include "fake_dns.h"

namespace {

volatile sig_atomic_t stop = 0;
void on_signal(int) { stop = 1; }

bool loopback(const char *ip) {
    in_addr a{};
    return inet_pton(AF_INET, ip, &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "Usage: %s IP PORT ANSWERS_FILE   (IP on loopback, 127.x.x.x)\n", argv[0]);
        return 1;
    }
    if (!loopback(argv[1])) {
        std::fprintf(stderr, "%s: %s is not a loopback address\n", argv[0], argv[1]);
        return 1;
    }
    FakeDns dns(argv[1], std::atoi(argv[2]));
    if (!dns.ok()) {
        std::fprintf(stderr, "%s: cannot bind %s:%s\n", argv[0], argv[1], argv[2]);
        return 1;
    }
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    std::printf("answering on %s\n", dns.server().c_str());
    std::fflush(stdout);

    std::set<std::string> names;
    timespec seen{};
    while (!stop) {
        struct stat st;
        if (stat(argv[3], &st) == 0 &&
            (st.st_mtim.tv_sec != seen.tv_sec || st.st_mtim.tv_nsec != seen.tv_nsec)) {
            seen = st.st_mtim;
            for (const std::string &n : names) dns.clear_answer(n);
            names.clear();
            std::string text;
            if (!read_text_file(argv[3], text)) text.clear();
            text_lines lines(text, argv[3], TEXT_LINE_MAX);
            text_line line;
            while (lines.next(line)) {
                const std::vector<std::string_view> words = words_of(without_comment(line.text));
                if (words.empty()) continue;
                const std::string name(words[0]);
                const std::vector<std::string> addrs(words.begin() + 1, words.end());
                dns.set_answer(name, addrs);
                names.insert(name);
                std::printf("%s:", name.c_str());
                for (const std::string &x : addrs) std::printf(" %s", x.c_str());
                std::printf("\n");
            }
            std::fflush(stdout);
        }
        usleep(200 * 1000);
    }
    return 0;
}
