// SPDX-License-Identifier: GPL-2.0-or-later
// A real mosquitto broker on a free loopback port, started by a test, and subscribers
// that keep every message they get.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "child_process.h"

struct mosquitto;

class Broker {
public:
    // The broker for port (0: a free one, loadpeers::free_tcp_port); not started yet.
    explicit Broker(int port = 0);
    ~Broker();
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    // Starts mosquitto and waits until it listens; false when it did not.
    bool start();
    // Gone at once, as a crash leaves it: no goodbye to anyone.
    void kill_now();
    int port() const { return port_; }
    std::string output() { return child_.output(); }

private:
    int port_;
    std::string dir_;
    Child child_;
};

struct MqttMessage {
    std::string topic, payload;
    bool retained;
};

class Subscriber {
public:
    // Connects to the broker at port and subscribes to filter.
    Subscriber(int port, const std::string &filter);
    ~Subscriber();
    Subscriber(const Subscriber &) = delete;
    Subscriber &operator=(const Subscriber &) = delete;

    // Whether the subscription stands, waiting up to ms for it.
    bool subscribed(int ms = 5000);
    // The first message not yet matched, in the order received, for which match holds;
    // the ones before it are passed over for good. False when none came within ms.
    bool next(const std::function<bool(const MqttMessage &)> &match, MqttMessage &out, int ms = 10000);
    // Everything received so far, for a failure's message.
    std::string dump() const;

private:
    static void on_subscribe(mosquitto *, void *obj, int, int, const int *);
    static void on_message(mosquitto *, void *obj, const struct mosquitto_message *m);

    mosquitto *mosq_ = nullptr;
    std::string filter_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool subscribed_ = false;
    std::vector<MqttMessage> got_;
    size_t next_ = 0;
};
