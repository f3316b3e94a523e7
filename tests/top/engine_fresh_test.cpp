// SPDX-License-Identifier: GPL-2.0-or-later
// A fresh engine (engine_fresh: every test's start, and a restart of the engine inside one
// program) starts from nothing a run before it left: no dashboard, MQTT client, control
// client or log file of that run, and no report memory that keeps this run from saying or
// showing its own state.
#include <httplib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "control.h"
#include "core/log.h"
#include "fixture.h"
#include "loop.h"
#include "reports/dashboard.h"
#include "reports/mqtt.h"
#include "reports/status_json.h"

using nlohmann::json;

namespace {

std::vector<std::string> told;  // what the status listener was told, in order
void listener(const std::string &lines) { told.push_back(lines); }

class EngineFresh : public EngineFixture {
protected:
    void TearDown() override {
        // Whatever a failing case left running.
        mqtt_stop();
        dashboard_stop();
        set_status_listener(nullptr);
        told.clear();
        EngineFixture::TearDown();
    }
    // The engine as the next test (or a restart in the window program) gets it.
    void restart() {
        EngineFixture::TearDown();
        EngineFixture::SetUp();
    }
};

TEST_F(EngineFresh, NoDashboardOfTheRunBeforeAnswers) {
    const int port = free_port();
    const std::string where = "127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(dashboard_start(where.c_str())) << log.dump();
    set_link(1, "XRF001", "127.0.0.2", xrf_port, 'A', true);
    status_json_changed();
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    ASSERT_TRUE(client.Get("/status.json"));

    restart();
    EXPECT_FALSE(client.Get("/status.json")) << "the run before's link is still served";
    // This run's own dashboard, on the same port, shows this run.
    ASSERT_TRUE(dashboard_start(where.c_str())) << log.dump();
    const auto res = client.Get("/status.json");
    ASSERT_TRUE(res);
    EXPECT_EQ(json::parse(res->body)["modules"][1]["link"], nullptr);
}

TEST_F(EngineFresh, AStatusJsonThatCannotBeWrittenIsSaidInEachRun) {
    const auto unwritable = [&] {
        configure([&](config &c) {
            std::snprintf(c.STATUS_JSON, sizeof c.STATUS_JSON, "%s/missing/status.json", tmpdir.c_str());
        });
    };
    unwritable();
    status_json_changed();
    EXPECT_EQ(log.count("Failed to write status JSON "), 1);

    restart();
    unwritable();
    status_json_changed();
    EXPECT_EQ(log.count("Failed to write status JSON "), 1) << log.dump();
}

TEST_F(EngineFresh, TheWindowIsToldTheLinesOfEachRun) {
    set_status_listener(listener);
    status_json_changed();
    ASSERT_EQ(told.size(), 1u);

    // The same lines, but a new run: a window started with it has been told nothing yet.
    restart();
    status_json_changed();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1], told[0]);
}

TEST_F(EngineFresh, TheLogFileOfTheRunBeforeIsClosed) {
    const std::string dir = make_temp_dir("talvex_fresh_log");
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/talvex.log";
    ASSERT_TRUE(log_open_file(path.c_str()));
    log_line("run one\n");

    restart();
    log_line("run two\n");
    EXPECT_FALSE(log_file_open());
    const std::string text = read_file(path);
    EXPECT_NE(text.find("run one"), std::string::npos) << text;
    EXPECT_EQ(text.find("run two"), std::string::npos) << text;
    log_close_file();
    remove_temp_dir(dir);
}

// Nothing listens on either port: each client says so once, in its own words.
TEST_F(EngineFresh, TheMqttClientOfTheRunBeforeGivesWay) {
    const auto start = [](int port) {
        configure([&](config &c) {
            std::snprintf(c.MQTT_HOST, sizeof c.MQTT_HOST, "127.0.0.1");
            c.MQTT_PORT = port;
        });
        mqtt_start(cfg());
    };
    const int first = free_port();
    start(first);
    ASSERT_TRUE(wait_for(log, "MQTT: cannot connect to 127.0.0.1:" + std::to_string(first) + " ")) << log.dump();

    restart();
    const int second = free_port();
    start(second);
    EXPECT_TRUE(wait_for(log, "MQTT: cannot connect to 127.0.0.1:" + std::to_string(second) + " ", 5000))
        << log.dump();
}

TEST_F(EngineFresh, ControlClientsOfTheRunBeforeAreClosed) {
    const std::string path = tmpdir + "/control";
    ASSERT_TRUE(control_open(path.c_str())) << log.dump();
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(send(fd, "stat", 4, MSG_NOSIGNAL), 4);  // half a request: the client holds its place
    pump();

    restart();
    // Closed without an answer: the half request is not carried into this run.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64];
    EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 0);
    close(fd);
}

}  // namespace
