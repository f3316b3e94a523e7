// SPDX-License-Identifier: GPL-2.0-or-later
// A DNS server for tests: answers A and AAAA queries on a loopback address with the
// addresses a test sets, refuses, or stays silent.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeDns {
public:
    enum class Mode { Answer, Silent, Refuse };

    // Binds ip on a free port (port 0) or on the port given.
    explicit FakeDns(const char *ip = "127.0.0.1", int port = 0);
    ~FakeDns();
    FakeDns(const FakeDns &) = delete;
    FakeDns &operator=(const FakeDns &) = delete;

    bool ok() const { return fd_ >= 0; }
    int port() const { return port_; }
    // "ip:port", as resolver lists take it.
    std::string server() const;

    // A records (IPv4 texts) and AAAA records (IPv6 texts) for name, in this order; a name
    // with no entry is NXDOMAIN.
    void set_answer(const std::string &name, const std::vector<std::string> &addrs);
    void clear_answer(const std::string &name);
    // For every query; set_aaaa_mode then changes it for AAAA queries alone.
    void set_mode(Mode m) { mode_ = aaaa_mode_ = m; }
    void set_aaaa_mode(Mode m) { aaaa_mode_ = m; }
    // A queries seen for name (any mode).
    int queries(const std::string &name) const;
    int total_queries() const { return total_; }

private:
    void serve();
    void answer(const unsigned char *q, size_t n, const struct sockaddr_in &from);

    int fd_ = -1;
    int port_ = 0;
    std::string ip_;
    std::atomic<bool> stop_{false};
    std::atomic<Mode> mode_{Mode::Answer};
    std::atomic<Mode> aaaa_mode_{Mode::Answer};
    std::atomic<int> total_{0};
    mutable std::mutex mu_;
    std::map<std::string, std::vector<std::string>> answers_;
    std::map<std::string, int> seen_;
    std::thread thread_;
};
