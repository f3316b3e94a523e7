// SPDX-License-Identifier: GPL-2.0-or-later
// The machine-readable status file: what it shows after each change, that it is replaced
// whole, and how often it is rewritten.
#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/gwys.h"
#include "local_side.h"
#include "loop.h"
#include "reports/status_json.h"

using nlohmann::json;

namespace {

// Drives the engine with datagrams and a fake clock, then reads the status file back from disk
// after each step. The fixture points STATUS_JSON into the temporary directory and lists XRF001 at
// the reflector socket's address, so a link request ends up at a socket the test holds. A second
// socket plays a dongle user. Tests either let the engine's handlers cause the write or call
// status_json_changed() themselves.
class StatusJson : public LocalSide {
protected:
    void SetUp() override {
        LocalSide::SetUp();
        if (HasFatalFailure()) return;
        path = tmpdir + "/status.json";
        configure([&](config &cf) { std::snprintf(cf.STATUS_JSON, sizeof cf.STATUS_JSON, "%s", path.c_str()); });
        reflector = std::make_unique<Udp>("127.0.0.2", xrf_port);
        // Same port number as the reflector; the two can be bound together because their loopback
        // addresses differ.
        dongle = std::make_unique<Udp>("127.0.0.4", xrf_port);
        write_file(cfg().GWYS, "XRF001 127.0.0.2 " + std::to_string(xrf_port) + "\n");
        ASSERT_TRUE(load_gwys(cfg().GWYS));
    }
    void TearDown() override {
        // Closes the sockets before the base class takes down its side; left to the destructor,
        // they would outlive TearDown.
        reflector.reset();
        dongle.reset();
        LocalSide::TearDown();
    }
    json file() const {
        // With exceptions off, a broken text gives a discarded value instead of throwing, so the
        // failure can show what the file held.
        json j = json::parse(read_file(path), nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << read_file(path);
        return j;
    }
    void tick_once() {
        FakeClock::advance(1);
        loop_pass(0);
    }
    std::string path;
    std::unique_ptr<Udp> reflector, dongle;
};

TEST_F(StatusJson, ShowsLinksHomesDonglesLastHeardAndTheStreamAfterEveryChange) {
    // Must be set before loop_start(), which asks for the home link: the first file read already
    // shows it waiting.
    configure([&](config &cf) { parse_link_target("XRF001A", 7, target_form::remote, cf.HOME_B); });
    loop_start();
    const time_t t0 = FakeClock::now;
    json j = file();
    ASSERT_EQ(j["modules"].size(), 3u);
    EXPECT_EQ(j["owner"], "TE1ST");
    EXPECT_EQ(j["modules"][0]["link"], nullptr);
    EXPECT_EQ(j["modules"][0]["home"], nullptr);
    // A reference into j: it is no longer valid once j is read again below.
    const json &b0 = j["modules"][1];
    EXPECT_EQ(b0["link"]["remote"], "XRF001");
    EXPECT_EQ(b0["link"]["state"], "waiting");
    EXPECT_EQ(b0["home"], json({{"remote", "XRF001"}, {"remote_module", "A"}}));
    EXPECT_EQ(b0["relink"]["state"], "waiting");

    // Separates the time of the request from that of the answer: "since" must be t0 + 3, when the
    // link was confirmed. The clock then stands still, so the dongle and the local stream carry
    // the same time.
    FakeClock::advance(3);
    deliver(*reflector, xrf_reply("TE1ST   ", 'B', 'A', "ACK"), xrf_port);
    j = file();
    EXPECT_EQ(j["modules"][1]["link"], json({{"remote", "XRF001"},
                                             {"remote_module", "A"},
                                             {"protocol", "XRF"},
                                             {"address", "127.0.0.2"},
                                             {"state", "connected"},
                                             {"since", t0 + 3}}));
    // The module is linked to the system configured as its home, so relinking goes from "waiting"
    // to "home".
    EXPECT_EQ(j["modules"][1]["relink"]["state"], "home");

    deliver(*dongle, xrf_keepalive("DX1ABC  "), xrf_port);
    j = file();
    ASSERT_EQ(j["dongles"].size(), 1u);
    EXPECT_EQ(j["dongles"][0], json({{"callsign", "DX1ABC"},
                                     {"protocol", "XRF"},
                                     {"address", "127.0.0.4"},
                                     {"module", nullptr},
                                     {"since", t0 + 3}}));

    // A local stream: on the air and heard, with a byte from outside made harmless.
    DstrHeader h;
    // The escape ends at U, which is no hex digit; a letter from A to F there would be taken into
    // it. The byte 0xff shows as '?' in the file.
    h.my = "N0\xffUSR  ";
    from_gateway(dstr_header(h));
    j = file();
    EXPECT_EQ(j["modules"][1]["on_air"], json({{"callsign", "N0?USR"}, {"from", "RF"}, {"since", t0 + 3}}));
    ASSERT_EQ(j["last_heard"].size(), 1u);
    EXPECT_EQ(j["last_heard"][0], json({{"callsign", "N0?USR"}, {"repeater", "TE1ST  B"}, {"time", t0 + 3}}));
    // 0x40 marks the last frame, which takes the stream off the air at once, without waiting for
    // silence.
    from_gateway(dstr_voice(h.sid, 0x40));
    EXPECT_EQ(file()["modules"][1]["on_air"], nullptr);

    // A remote stream names the link it came over.
    Bytes hdr = dsvt_frame(DSVT_HEADER_LEN, 0x10, 0x55, 0x66, 0x80);
    std::memcpy(hdr.data() + DSVT_RPT2, "XRF001 A", 8);
    std::memcpy(hdr.data() + DSVT_MY, "DX9FAR  ", 8);
    deliver(*reflector, hdr, xrf_port);
    j = file();
    // For a local stream this field is "RF"; here it is the linked system and its module.
    EXPECT_EQ(j["modules"][1]["on_air"]["from"], "XRF001 A");
    EXPECT_EQ(j["last_heard"][0]["callsign"], "DX9FAR");  // newest first
    EXPECT_EQ(j["last_heard"][0]["repeater"], "TE1ST  B");

    // No last frame: the stream ends after two silent seconds.
    tick_once();
    // A keepalive is traffic on the link but no frame of the stream, so it must not lengthen the
    // stream's life. One second after the header it is still on the air; two ticks later it is
    // gone.
    deliver(*reflector, xrf_keepalive("XRF001  "), xrf_port);
    EXPECT_NE(file()["modules"][1]["on_air"], nullptr);
    tick_once();
    tick_once();
    EXPECT_EQ(file()["modules"][1]["on_air"], nullptr);
}

TEST_F(StatusJson, RewrittenWhileAStreamRunsAndOnlyOnChangesOtherwise) {
    status_json_changed();  // as at start-up
    const long long first = file()["updated"];
    for (int i = 0; i < 5; ++i) tick_once();
    // Five seconds pass without a rewrite: "updated" holds the time of writing, so one rewrite
    // would have moved it.
    EXPECT_EQ(file()["updated"], first);  // nothing changed

    DstrHeader h;
    from_gateway(dstr_header(h));
    // What changed is the stream on the air; the rewrites after it only move "updated",
    // so a broker is handed nothing new for them.
    const auto changed = status_json_last_change();
    ASSERT_NE(changed, nullptr);
    EXPECT_NE(json::parse(*changed)["modules"][1]["on_air"], nullptr);
    for (int s = 1; s <= 6; ++s) {
        tick_once();
        // A frame every second keeps the stream from ending by silence, which would count as a
        // change.
        from_gateway(dstr_voice(h.sid, static_cast<uint8_t>(s)));  // the stream goes on
        const long long updated = file()["updated"];
        // The file may lag behind the clock, but by no more than STATUS_JSON_REFRESH seconds.
        EXPECT_GE(updated, FakeClock::now - STATUS_JSON_REFRESH) << s;
        EXPECT_EQ(status_json_last_change(), changed) << s;
    }
    // Sequence 7 with the end mark 0x40, following frames 1 to 6. The end of the stream is a real
    // change, so a new pointer is expected.
    from_gateway(dstr_voice(h.sid, 0x47));
    ASSERT_NE(status_json_last_change(), changed);
    EXPECT_EQ(json::parse(*status_json_last_change())["modules"][1]["on_air"], nullptr);
}

// Readers in another process never see a part of the file, however often it changes.
TEST_F(StatusJson, AReaderNeverSeesAHalfWrittenFile) {
    status_json_changed();  // the file exists before the reader starts
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, broken{0};
    // Reads without pause while the main thread rewrites. It just counts, and it parses without
    // exceptions, because one leaving the thread would end the whole program. There is no ASSERT
    // before join() either: returning with the thread still running would do the same.
    std::thread reader([&] {
        while (!done) {
            const std::string text = read_file(path);
            if (json::parse(text, nullptr, false).is_discarded()) ++broken;
            ++reads;
        }
    });
    for (int i = 0; i < 400; ++i) {
        // Large enough that a write takes several system calls.
        char call[9];
        std::snprintf(call, sizeof call, "DX%04d", i);
        char ip[16];
        std::snprintf(ip, sizeof ip, "10.0.%d.%d", i / 200, i % 200);
        add_dongle(ip, 1, call, dongle_kind::xrf);
        status_json_changed();
    }
    // Must come before join(), or the reader would loop for ever and join() would not return.
    done = true;
    reader.join();
    EXPECT_EQ(broken.load(), 0) << "of " << reads.load();
    // Without a single read, the zero above would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(file()["dongles"].size(), 400u);
}

TEST_F(StatusJson, AnUnwritableFileIsReportedOnceAndRetried) {
    const std::string bad = tmpdir + "/missing/status.json";
    configure([&](config &cf) { std::snprintf(cf.STATUS_JSON, sizeof cf.STATUS_JSON, "%s", bad.c_str()); });
    // Three failed writes for the same reason must leave one line in the log.
    for (int i = 0; i < 3; ++i) status_json_changed();
    EXPECT_EQ(log.count("Failed to write status JSON " + bad + ": No such file or directory\n"), 1);
    configure([&](config &cf) { std::snprintf(cf.STATUS_JSON, sizeof cf.STATUS_JSON, "%s", path.c_str()); });
    // The earlier failures must not have switched the report off: the next change writes to the
    // new path.
    status_json_changed();
    EXPECT_FALSE(file().is_discarded());
}

}  // namespace
