#include "reports/dashboard.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "core/log.h"
#include "reports/status_json.h"

namespace {

struct Dashboard {
    httplib::Server svr;
    std::thread thread;
    std::atomic<bool> finished{false};
};
std::unique_ptr<Dashboard> running;

// The page shows callsigns from outside: it runs no script and loads nothing.
void set_common_headers(httplib::Response &res) {
    res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
}

bool parse_address_port(const char *v, std::string &ip, int &port) {
    const char *colon = std::strrchr(v, ':');
    if (!colon || colon == v) return false;
    ip.assign(v, colon - v);
    in_addr a{};
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
    char *end = nullptr;
    const long n = std::strtol(colon + 1, &end, 10);
    if (end == colon + 1 || *end != '\0' || n < 1 || n > 65535) return false;
    port = static_cast<int>(n);
    return true;
}

}  // namespace

bool dashboard_start(const char *address_port) {
    dashboard_stop();  // one server at a time, also when the engine is started again
    std::string ip;
    int port = 0;
    if (!parse_address_port(address_port, ip, port)) {
        traceit("DASHBOARD value [%s] invalid, expected address:port\n", address_port);
        return false;
    }
    auto d = std::make_unique<Dashboard>();
    httplib::Server &svr = d->svr;
    // Two workers are plenty for a status page and keep a busy client from taking more.
    svr.new_task_queue = [] { return new httplib::ThreadPool(2); };
    svr.set_payload_max_length(1024);
    // Short time-outs: a stalled client holds a worker, and the engine's shutdown, no longer.
    svr.set_read_timeout(2, 0);
    svr.set_write_timeout(2, 0);
    svr.set_keep_alive_timeout(1);
    svr.set_pre_routing_handler([](const httplib::Request &req, httplib::Response &res) {
        if (req.method == "GET" || req.method == "HEAD") return httplib::Server::HandlerResponse::Unhandled;
        res.status = 405;
        res.set_header("Allow", "GET, HEAD");
        return httplib::Server::HandlerResponse::Handled;
    });
    svr.Get("/", [](const httplib::Request &, httplib::Response &res) {
        set_common_headers(res);
        res.set_content(dashboard_page(*status_json_published()), "text/html; charset=utf-8");
    });
    svr.Get("/status.json", [](const httplib::Request &, httplib::Response &res) {
        set_common_headers(res);
        res.set_content(*status_json_published(), "application/json");
    });

    if (!svr.bind_to_port(ip, port)) {
        traceit("Dashboard could not listen on %s:%d\n", ip.c_str(), port);
        return false;
    }
    Dashboard *p = d.get();
    d->thread = std::thread([p] {
        p->svr.listen_after_bind();
        p->finished = true;
    });
    running = std::move(d);
    traceit("Dashboard on http://%s:%d/\n", ip.c_str(), port);
    status_json_served(true);
    return true;
}

void dashboard_stop() {
    if (!running) return;
    status_json_served(false);
    // stop() only reaches a server that has begun listening; its thread starts at once.
    while (!running->svr.is_running() && !running->finished) std::this_thread::yield();
    running->svr.stop();
    running->thread.join();
    running.reset();
}
