// SPDX-License-Identifier: GPL-2.0-or-later
#include "fake_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace {
// Names are keyed in lower case, as DNS ignores case; tolower is undefined for a negative char,
// hence the cast.
std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

FakeDns::FakeDns(const char *ip, int port) : ip_(ip) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        // With fd_ back at -1 ok() is false, and no thread has been started for the destructor to
        // join.
        close(fd_);
        fd_ = -1;
        return;
    }
    socklen_t len = sizeof a;
    // Port 0 let the kernel choose, so the real number is read back before the thread starts.
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
}

FakeDns::~FakeDns() {
    stop_ = true;
    // serve() wakes from poll within 50 ms and sees stop_; the join comes before close so that the
    // thread does not poll a closed descriptor.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
}

std::string FakeDns::server() const { return ip_ + ":" + std::to_string(port_); }

void FakeDns::set_answer(const std::string &name, const std::vector<std::string> &addrs) {
    std::lock_guard<std::mutex> g(mu_);
    answers_[lower(name)] = addrs;
}

void FakeDns::clear_answer(const std::string &name) {
    std::lock_guard<std::mutex> g(mu_);
    answers_.erase(lower(name));
}

int FakeDns::queries(const std::string &name) const {
    std::lock_guard<std::mutex> g(mu_);
    auto it = seen_.find(lower(name));
    return it == seen_.end() ? 0 : it->second;
}

void FakeDns::serve() {
    unsigned char buf[1500];
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n > 0) answer(buf, static_cast<size_t>(n), from);
    }
}

// Reads the one question, then replies: header, the question as asked, and one A record
// per IPv4 address or one AAAA record per IPv6 address, as asked (name by pointer to the
// question, TTL 0: no cache).
void FakeDns::answer(const unsigned char *q, size_t n, const sockaddr_in &from) {
    if (n < 12) return;
    size_t pos = 12;
    std::string name;
    while (pos < n && q[pos] != 0) {
        size_t l = q[pos];
        if (l > 63 || pos + 1 + l > n) return;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char *>(q + pos + 1), l);
        pos += 1 + l;
    }
    if (pos + 5 > n) return;
    // The zero byte, two bytes of type and two of class make the 5.
    const size_t qend = pos + 5;
    const int qtype = (q[pos + 1] << 8) | q[pos + 2];
    name = lower(name);
    const bool is_a = qtype == 1;
    const bool is_aaaa = qtype == 28;

    ++total_;
    std::vector<std::string> addrs;
    bool known = false;
    {
        // Counted before the mode is looked at, so queries() includes those met with silence. The
        // addresses are copied so that the lock is not held while the reply is built and sent.
        std::lock_guard<std::mutex> g(mu_);
        if (is_a) ++seen_[name];
        auto it = answers_.find(name);
        if (it != answers_.end()) {
            known = true;
            addrs = it->second;
        }
    }
    const Mode mode = is_aaaa ? aaaa_mode_ : mode_;
    if (mode == Mode::Silent) return;

    std::vector<unsigned char> r(q, q + qend);
    r[2] = 0x80 | (q[2] & 0x01);  // response, recursion desired copied
    r[3] = 0x80;                  // recursion available
    r[4] = 0;
    r[5] = 1;
    r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
    if (mode == Mode::Refuse) {
        // Code 5 is REFUSED; 3 below is NXDOMAIN. A known name asked for some other type gets code
        // 0 and no records.
        r[3] |= 5;
    } else if (!known) {
        r[3] |= 3;
    } else if (is_a || is_aaaa) {
        int count = 0;
        for (const std::string &a : addrs) {
            unsigned char b[16];
            const int len = is_a ? 4 : 16;
            // Addresses of the other family fail to parse and are passed over, so one list may mix
            // IPv4 and IPv6.
            if (inet_pton(is_a ? AF_INET : AF_INET6, a.c_str(), b) != 1) continue;
            // 0xC00C points to offset 12, where the question's name starts; type, class 1 (IN),
            // four bytes of TTL and the data length follow.
            const unsigned char rr[] = {0xC0, 0x0C, 0, static_cast<unsigned char>(qtype), 0, 1, 0, 0, 0, 0, 0,
                                        static_cast<unsigned char>(len)};
            r.insert(r.end(), rr, rr + sizeof rr);
            r.insert(r.end(), b, b + len);
            ++count;
        }
        r[7] = static_cast<unsigned char>(count);
    }
    sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<const sockaddr *>(&from), sizeof from);
}
