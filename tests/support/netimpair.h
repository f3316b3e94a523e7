// SPDX-License-Identifier: GPL-2.0-or-later
// netimpair run by a test: a poor path between the engine (or any client) and one peer,
// on ports of its own, changed while it runs by commands on its control socket.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "fixture.h"

class NetImpair {
public:
    // Starts the proxy: the client sends to 127.0.0.1:listen_port, the proxy passes it on
    // to peer_ip:peer_port from upstream_ip:upstream_port (a free port when 0; a peer that
    // knows its client by a port, as XRF does, is given that one). extra: more options
    // (--delay 40 ...).
    NetImpair(const std::string &peer_ip, int peer_port, const std::vector<std::string> &extra = {},
              const std::string &upstream_ip = "127.0.0.1", int upstream = 0)
        : listen_port(free_port()), upstream_port(upstream ? upstream : free_port()), control_port(free_port()) {
        std::vector<std::string> args = {TALVEX_BINARY_DIR "/tools/netimpair",
                                         "--listen", "127.0.0.1:" + std::to_string(listen_port),
                                         "--peer", peer_ip + ":" + std::to_string(peer_port),
                                         "--upstream", upstream_ip + ":" + std::to_string(upstream_port),
                                         "--control", "127.0.0.1:" + std::to_string(control_port)};
        args.insert(args.end(), extra.begin(), extra.end());
        proxy.start(args, true);
    }
    // Waits until the proxy has bound its sockets.
    bool ready(int ms = 5000) { return proxy.wait_for("netimpair: ready\n", ms); }

    // One command and its one-line answer ("ok", the counters, "error: ..."); empty when
    // no answer came. Data sent before the command is taken under the old settings.
    std::string ask(const std::string &cmd) {
        control_.send(bytes_of(cmd), "127.0.0.1", control_port);
        const Bytes b = control_.recv(3000);
        std::string s(b.begin(), b.end());
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    // The counters by name (up_sent, down_cut, ...).
    std::map<std::string, long> stats() {
        std::map<std::string, long> m;
        const std::string line = ask("stats");
        for (size_t at = 0; at < line.size();) {
            size_t sp = line.find(' ', at);
            if (sp == std::string::npos) sp = line.size();
            const std::string w = line.substr(at, sp - at);
            const size_t eq = w.find('=');
            if (eq != std::string::npos) m[w.substr(0, eq)] = std::stol(w.substr(eq + 1));
            at = sp + 1;
        }
        return m;
    }

    const int listen_port, upstream_port, control_port;
    Child proxy;

private:
    Udp control_;
};
