// SPDX-License-Identifier: GPL-2.0-or-later
#include "mqtt_broker.h"

#include <mosquitto.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "fixture.h"
#include "loadpeers.h"

// Runs a real mosquitto process for a test and gathers what a client receives from it. start()
// writes the configuration into a temporary directory, launches the process and waits for its
// output to report that it is running; the destructor kills a started process, then removes the
// directory. A Subscriber's callbacks run on the thread that mosquitto_loop_start creates and fill
// its fields under mu_, while the test's thread waits on cv_ for them.
Broker::Broker(int port) : port_(port ? port : loadpeers::free_tcp_port()) {}

Broker::~Broker() {
    if (child_.started()) kill_now();
    remove_temp_dir(dir_);
}

bool Broker::start() {
    if (dir_.empty()) dir_ = make_temp_dir("talvex_broker");
    const std::string conf = dir_ + "/mosquitto.conf";
    write_file(conf, "listener " + std::to_string(port_) + " 127.0.0.1\nallow_anonymous true\npersistence false\n");
    if (!child_.start({"/usr/sbin/mosquitto", "-c", conf}, true)) return false;
    return child_.wait_for(" running", 10000);
}

void Broker::kill_now() {
    kill(child_.pid(), SIGKILL);
    child_.wait_exit(5000);
}

Subscriber::Subscriber(int port, const std::string &filter) : filter_(filter) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(nullptr, true, this);
    mosquitto_subscribe_callback_set(mosq_, on_subscribe);
    mosquitto_message_callback_set(mosq_, on_message);
    // After a failed connect no thread runs and subscribed_ stays false, so the test learns of it
    // when subscribed() times out.
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return;
    mosquitto_subscribe(mosq_, nullptr, filter_.c_str(), 0);
    mosquitto_loop_start(mosq_);
}

Subscriber::~Subscriber() {
    // The disconnect lets the network thread end by itself; loop_stop with false joins it without
    // cancelling, and must do so before the handle is destroyed.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

void Subscriber::on_subscribe(mosquitto *, void *obj, int, int, const int *) {
    Subscriber &s = *static_cast<Subscriber *>(obj);
    std::lock_guard<std::mutex> lock(s.mu_);
    s.subscribed_ = true;
    s.cv_.notify_all();
}

void Subscriber::on_message(mosquitto *, void *obj, const mosquitto_message *m) {
    Subscriber &s = *static_cast<Subscriber *>(obj);
    std::lock_guard<std::mutex> lock(s.mu_);
    s.got_.push_back({m->topic, std::string(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen)),
                      m->retain});
    s.cv_.notify_all();
}

bool Subscriber::subscribed(int ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return subscribed_; });
}

bool Subscriber::next(const std::function<bool(const MqttMessage &)> &match, MqttMessage &out, int ms) {
    std::unique_lock<std::mutex> lock(mu_);
    // Kept outside the predicate, so a wake-up goes on behind the messages already tried. next_
    // moves only on a match: after a timeout the next call tries the same messages again. match
    // runs with mu_ held and must not call back into this object.
    size_t seen = next_;
    const bool found = cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        for (; seen < got_.size(); ++seen) {
            if (!match(got_[seen])) continue;
            out = got_[seen];
            next_ = seen + 1;
            return true;
        }
        return false;
    });
    return found;
}

std::string Subscriber::dump() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string s;
    for (const MqttMessage &m : got_) s += m.topic + (m.retained ? " (retained) " : " ") + m.payload + "\n";
    return s;
}
