// SPDX-License-Identifier: GPL-2.0-or-later
#include "reports/mqtt.h"

#include <mosquitto.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/log.h"
#include "core/state.h"
#include "reports/state.h"
#include "reports/status_json.h"

using json = nlohmann::ordered_json;
using steady = std::chrono::steady_clock;

// What the engine thread and the client share. The engine only puts things in under the
// lock and wakes the client; everything else here belongs to the client's thread. The
// reports' state holds the engine thread's reference while it runs; the thread holds its
// own, so one left behind at a stop keeps what it uses.
struct mqtt_client {
    std::string host, root, user, password, cafile, id;
    int port = 0;

    std::mutex mu;  // held only to move things in or out
    std::deque<site_event> events;
    std::shared_ptr<const std::string> status;  // newer than what was published; null: none
    unsigned long dropped = 0;
    bool stopping = false;
    bool finished = false;
    std::condition_variable done;
    int wake_fd = -1;

    // The client thread's own.
    mosquitto *mosq = nullptr;
    bool up = false;               // the broker accepted us
    unsigned long connections = 0;  // accepted so far
    bool said_down = false;    // "connection lost" or "cannot connect" logged since the last "connected"
    std::shared_ptr<const std::string> last_status;  // republished on every connection
    unsigned long dropped_total = 0;  // not yet reported
    steady::time_point dropped_said{};
};

namespace {

std::string clean(const char *s, size_t n = 8) { return report_text(s, n); }

std::string iso_time(int64_t wall_ms) {
    const time_t secs = static_cast<time_t>(wall_ms / 1000);
    tm t{};
    gmtime_r(&secs, &t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(wall_ms % 1000));
    return buf;
}

void put_if(json &j, const char *key, const std::string &v) {
    if (!v.empty()) j[key] = v;
}

void wake(int fd) {
    const uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
}

void drain(int fd) {
    uint64_t n;
    (void)!read(fd, &n, sizeof n);
}

// The settings every connection uses: the user, the last will and TLS. Null when they
// were taken, else what was wrong.
const char *configure(mosquitto *m, const config &c, std::string &why) {
    int rc = MOSQ_ERR_SUCCESS;
    if (c.MQTT_USERNAME[0]) {
        rc = mosquitto_username_pw_set(m, c.MQTT_USERNAME, c.MQTT_PASSWORD[0] ? c.MQTT_PASSWORD : nullptr);
        if (rc != MOSQ_ERR_SUCCESS) return "MQTT_USERNAME not taken";
    }
    const std::string state = std::string(c.MQTT_TOPIC) + "/state";
    rc = mosquitto_will_set(m, state.c_str(), 7, "offline", 1, true);
    if (rc != MOSQ_ERR_SUCCESS) {
        why = mosquitto_strerror(rc);
        return "MQTT_TOPIC not taken for the last will";
    }
    if (c.MQTT_CAFILE[0]) {
        rc = mosquitto_tls_set(m, c.MQTT_CAFILE, nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            why = mosquitto_strerror(rc);
            return "MQTT_CAFILE cannot be used";
        }
    }
    return nullptr;
}

// The library's set-up is the process's, once, whatever engines come and go.
void library_init() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// ---- The client's thread ----

void publish(mqtt_client &c, const char *leaf, const std::string &payload, bool retain) {
    const std::string topic = c.root + "/" + leaf;
    (void)mosquitto_publish(c.mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                            retain);
}

void say_dropped(mqtt_client &c, bool now) {
    {
        std::lock_guard<std::mutex> lock(c.mu);
        c.dropped_total += c.dropped;
        c.dropped = 0;
    }
    if (!c.dropped_total) return;
    const auto t = steady::now();
    if (!now && t - c.dropped_said < std::chrono::seconds(60)) return;
    log_line("MQTT: %lu events dropped while the broker was away or slow\n", c.dropped_total);
    c.dropped_total = 0;
    c.dropped_said = t;
}

void on_connect(mosquitto *, void *obj, int rc) {
    mqtt_client &c = *static_cast<mqtt_client *>(obj);
    if (rc != 0) {
        if (!c.said_down) log_line("MQTT: %s:%d refused the connection: %s\n", c.host.c_str(), c.port,
                                  mosquitto_connack_string(rc));
        c.said_down = true;
        return;
    }
    c.up = true;
    ++c.connections;
    c.said_down = false;
    log_line("MQTT: connected to %s:%d\n", c.host.c_str(), c.port);
    publish(c, "state", "online", true);
    if (c.last_status) publish(c, "status", *c.last_status, true);
    say_dropped(c, true);
}

// Whatever the engine handed over, while the connection takes more: what does not fit
// waits in the bounded queue, not in the library's.
void publish_pending(mqtt_client &c, bool all) {
    for (;;) {
        if (!all && mosquitto_want_write(c.mosq)) return;
        site_event ev;
        std::shared_ptr<const std::string> status;
        {
            std::lock_guard<std::mutex> lock(c.mu);
            // The events first: the status then shows what they tell.
            if (!c.events.empty()) {
                ev = c.events.front();
                c.events.pop_front();
            } else if (c.status) {
                status = std::move(c.status);
                c.status = nullptr;
            } else {
                return;
            }
        }
        if (status) {
            c.last_status = status;
            publish(c, "status", *status, true);
        } else {
            publish(c, "json", mqtt_event_json(ev), false);
        }
    }
}

// Logged once until the next connection; what is the cause only before the first one.
void went_down(mqtt_client &c, const char *cause) {
    const bool was_up = c.up;
    c.up = false;
    if (c.said_down) return;
    c.said_down = true;
    if (was_up || c.connections)
        log_line("MQTT: connection lost, retrying\n");
    else
        log_line("MQTT: cannot connect to %s:%d (%s), retrying\n", c.host.c_str(), c.port, cause);
}

bool stopping(mqtt_client &c) {
    std::lock_guard<std::mutex> lock(c.mu);
    return c.stopping;
}

// Waits ms for a stop, taking the wake-ups of events as they come; true when stopping.
bool pause_for(mqtt_client &c, int ms) {
    const auto until = steady::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (stopping(c)) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady::now()).count();
        if (left <= 0) return false;
        pollfd p{c.wake_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) > 0) drain(c.wake_fd);
        say_dropped(c, false);
    }
}

// One connection, from its attempt to its loss or the stop; true when stopping.
bool serve_connection(mqtt_client &c) {
    const auto deadline = steady::now() + std::chrono::seconds(10);
    for (;;) {
        if (stopping(c)) return true;
        const int sock = mosquitto_socket(c.mosq);
        if (sock < 0) {
            went_down(c, "connection closed");
            return false;
        }
        if (!c.up && steady::now() > deadline) {
            went_down(c, "no answer");
            return false;
        }
        pollfd p[2] = {{c.wake_fd, POLLIN, 0},
                       {sock, static_cast<short>(POLLIN | (mosquitto_want_write(c.mosq) ? POLLOUT : 0)), 0}};
        if (poll(p, 2, 1000) < 0 && errno != EINTR) return false;
        if (p[0].revents & POLLIN) drain(c.wake_fd);
        int rc = MOSQ_ERR_SUCCESS;
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) rc = mosquitto_loop_read(c.mosq, 1);
        if (rc == MOSQ_ERR_SUCCESS && (p[1].revents & POLLOUT)) rc = mosquitto_loop_write(c.mosq, 1);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(c.mosq);
        if (rc != MOSQ_ERR_SUCCESS) {
            went_down(c, rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
            return false;
        }
        if (c.up) publish_pending(c, false);
        say_dropped(c, false);
    }
}

// The orderly end of a connection: the events left, "offline", the disconnect.
void sign_off(mqtt_client &c) {
    if (!c.up) return;
    publish_pending(c, true);
    publish(c, "state", "offline", true);
    const auto until = steady::now() + std::chrono::milliseconds(MQTT_STOP_MS / 2);
    while (mosquitto_want_write(c.mosq) && steady::now() < until) {
        pollfd p{mosquitto_socket(c.mosq), POLLOUT, 0};
        if (p.fd < 0 || poll(&p, 1, 100) < 0) break;
        if ((p.revents & POLLOUT) && mosquitto_loop_write(c.mosq, 1) != MOSQ_ERR_SUCCESS) break;
    }
    mosquitto_disconnect(c.mosq);
    // The disconnect leaves at once; one more write for what the socket did not take yet.
    (void)mosquitto_loop_write(c.mosq, 1);
}

void run(std::shared_ptr<mqtt_client> cp) {
    mqtt_client &c = *cp;
    // Signals are the engine thread's to take.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);

    int pause_s = MQTT_RETRY_FIRST_S;
    while (!stopping(c)) {
        const unsigned long before = c.connections;
        // The name is looked up here, on this thread.
        const int rc = mosquitto_connect_async(c.mosq, c.host.c_str(), c.port, 30);
        if (rc != MOSQ_ERR_SUCCESS)
            went_down(c, rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
        else if (serve_connection(c))
            break;
        // A connection that came up starts the pauses over.
        if (c.connections != before) pause_s = MQTT_RETRY_FIRST_S;
        if (pause_for(c, pause_s * 1000)) break;
        pause_s = std::min(pause_s * 2, MQTT_RETRY_MAX_S);
    }
    sign_off(c);
    mosquitto_destroy(c.mosq);
    c.mosq = nullptr;
    std::lock_guard<std::mutex> lock(c.mu);
    c.finished = true;
    c.done.notify_all();
}

}  // namespace

std::string mqtt_event_json(const site_event &ev) {
    json body;
    body["timestamp"] = iso_time(ev.wall_ms);
    const char *kind = "";
    switch (ev.kind) {
    case event_kind::link:
        kind = "link";
        body["module"] = std::string(1, ev.module);
        body["action"] = action_name(ev.link);
        body["target"] = clean(ev.call);
        if (ev.remote_module != ' ') body["target_module"] = clean(&ev.remote_module, 1);
        put_if(body, "protocol", proto_name(ev.proto));
        if (ev.peer.valid()) body["peer"] = peer_text(ev.peer);
        put_if(body, "reason", ev.reason);
        put_if(body, "requested_by", clean(ev.caller));
        if (ev.link == link_action::retrying) {
            body["next_try"] = iso_time(ev.next_try_wall_ms);
            body["tries"] = ev.tries;
        }
        break;
    case event_kind::stream:
        kind = "stream";
        body["module"] = std::string(1, ev.module);
        body["action"] = action_name(ev.stream);
        body["source"] = source_name(ev.source);
        body["my"] = clean(ev.call);
        body["suffix"] = clean(ev.sfx, 4);
        body["ur"] = clean(ev.ur);
        body["rpt1"] = clean(ev.rpt1);
        body["rpt2"] = clean(ev.rpt2);
        if (ev.stream == stream_action::end) {
            body["duration"] = static_cast<double>(ev.duration_ms) / 1000.0;
            body["frames"] = ev.frames;
        }
        break;
    case event_kind::user:
        kind = "user";
        body["action"] = action_name(ev.user);
        body["callsign"] = clean(ev.call);
        put_if(body, "protocol", proto_name(ev.proto));
        if (ev.peer.valid()) body["peer"] = peer_text(ev.peer);
        put_if(body, "reason", ev.reason);
        break;
    }
    json j;
    j[kind] = std::move(body);
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool mqtt_check(const config &c) {
    if (!c.MQTT_HOST[0]) return true;
    bool ok = true;
    if (c.MQTT_PASSWORD[0] && !c.MQTT_USERNAME[0]) {
        log_line("MQTT_PASSWORD is set without MQTT_USERNAME\n");
        ok = false;
    }
    if (c.MQTT_CAFILE[0] && access(c.MQTT_CAFILE, R_OK) != 0) {
        log_line("MQTT_CAFILE %s cannot be read: %s\n", c.MQTT_CAFILE, std::strerror(errno));
        ok = false;
    }
    if (!ok) return false;
    library_init();
    mosquitto *m = mosquitto_new(nullptr, true, nullptr);
    if (!m) {
        log_line("MQTT: no client could be made\n");
        return false;
    }
    std::string why;
    const char *problem = configure(m, c, why);
    mosquitto_destroy(m);
    if (problem) log_line("%s: %s\n", problem, why.c_str());
    return problem == nullptr;
}

void mqtt_start(const config &c) {
    reports_state &r = R();
    if (!c.MQTT_HOST[0] || r.mqtt) return;
    library_init();
    auto cl = std::make_shared<mqtt_client>();
    cl->host = c.MQTT_HOST;
    cl->port = c.MQTT_PORT;
    cl->root = c.MQTT_TOPIC;
    char id[64];
    std::snprintf(id, sizeof id, "talvex-%s-%d", clean(c.OWNER).c_str(), static_cast<int>(getpid()));
    cl->id = id;
    cl->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    cl->mosq = mosquitto_new(cl->id.c_str(), true, cl.get());
    std::string why;
    if (cl->wake_fd < 0 || !cl->mosq || configure(cl->mosq, c, why)) {
        log_line("MQTT: the client could not be set up, nothing is published\n");
        if (cl->mosq) mosquitto_destroy(cl->mosq);
        if (cl->wake_fd >= 0) close(cl->wake_fd);
        return;
    }
    mosquitto_connect_callback_set(cl->mosq, on_connect);
    r.mqtt = cl;
    r.mqtt_handed_status = nullptr;
    events_enable(true);
    status_json_for_broker(true);
    std::thread(run, cl).detach();
}

void mqtt_flush(bool status_written) {
    reports_state &r = R();
    mqtt_client *c = r.mqtt.get();
    if (!c) return;
    // Most passes relay a frame and change nothing published: they cost no lock.
    const Engine &e = E();
    if (!status_written && e.events.empty() && !e.events_dropped) return;
    std::shared_ptr<const std::string> status = status_written ? status_json_last_change() : r.mqtt_handed_status;
    const bool new_status = status != r.mqtt_handed_status;
    site_event ev;
    bool any = false;
    {
        std::lock_guard<std::mutex> lock(c->mu);
        while (take_event(ev)) {
            if (c->events.size() >= MQTT_QUEUE_MAX) {
                c->events.pop_front();
                ++c->dropped;
            }
            c->events.push_back(ev);
            any = true;
        }
        c->dropped += take_events_dropped();
        if (new_status) c->status = status;
    }
    r.mqtt_handed_status = status;
    if (any || new_status) wake(c->wake_fd);
}

void mqtt_stop() {
    std::shared_ptr<mqtt_client> c = std::move(R().mqtt);
    R().mqtt = nullptr;
    if (!c) return;
    events_enable(false);
    status_json_for_broker(false);
    std::unique_lock<std::mutex> lock(c->mu);
    c->stopping = true;
    wake(c->wake_fd);
    if (!c->done.wait_for(lock, std::chrono::milliseconds(MQTT_STOP_MS), [&] { return c->finished; })) {
        log_line("MQTT: the broker did not answer in time, left behind\n");
        return;
    }
    close(c->wake_fd);
    c->wake_fd = -1;
}
