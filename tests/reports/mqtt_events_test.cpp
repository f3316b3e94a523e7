// SPDX-License-Identifier: GPL-2.0-or-later
// What the site publishes on "<topic>/json": the events the links, the streams and the
// dongle users record, driven through the engine's own handlers and shown as a
// subscriber gets them.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/events.h"
#include "core/frames.h"
#include "links/link_control.h"
#include "links/link_request.h"
#include "links/streams.h"
#include "local_side.h"
#include "reports/mqtt.h"
#include "site/run_command.h"

namespace {

using nlohmann::json;

// Runs the engine's real handlers under a fake clock and reads back what they queued as JSON. A
// test provokes something (a command, a datagram, a tick), then calls published(), which empties
// the event queue and returns the bodies of one kind for an exact comparison. The reflector socket
// plays the far end of module B's link. Because published() also moves taken_at forward, the order
// of calls matters: whatever is not read by one call is gone for the next.
class MqttEvents : public LocalSide {
protected:
    void SetUp() override {
        LocalSide::SetUp();
        // An ASSERT that fails in the base SetUp only leaves that function, so without this check
        // the rest would run on a half-built engine.
        if (HasFatalFailure()) return;
        events_enable(true);
        taken_at = FakeClock::now;
        // The key is blank-padded to eight characters, as in the requests below; it gives the
        // engine the address where the reflector socket listens.
        E().gwy_list["XRF123  "] = gateway_at("127.0.0.2", xrf_port);
        reflector = std::make_unique<Udp>("127.0.0.2", xrf_port);
        ASSERT_TRUE(reflector->ok());
    }

    // The events of a kind published since the last call, as a subscriber parses them;
    // each must carry its kind alone and the time it happened.
    std::vector<json> published(const char *kind) {
        std::vector<json> out;
        site_event ev;
        while (take_event(ev)) {
            const json j = json::parse(mqtt_event_json(ev));
            // With a single key, begin() below is certain to be the event's body.
            EXPECT_EQ(j.size(), 1u) << j;
            const json &body = j.begin().value();
            const std::string at = body.value("timestamp", "");
            // The stamps have a fixed width with the largest unit first, so comparing them as text
            // compares the times. A missing stamp reads as "" and fails the lower bound.
            EXPECT_TRUE(at >= iso(taken_at) && at <= iso(FakeClock::now)) << j;
            if (j.contains(kind)) {
                json b = body;
                // The time has been checked by now; without it the tests can compare whole
                // objects.
                b.erase("timestamp");
                out.push_back(b);
            }
        }
        taken_at = FakeClock::now;
        return out;
    }

    // UTC in whole seconds, since a time_t has no fraction: 0 gives 1970-01-01T00:00:00.000Z.
    static std::string iso(time_t t) {
        char buf[40];
        tm u{};
        gmtime_r(&t, &u);
        strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &u);
        return buf;
    }

    // Module B linked to XRF123 A on behalf of the start-up link.
    void link_b() {
        request_link('B', "XRF123  ", 'A', asked_by(link_cause::startup));
        deliver(*reflector, xrf_reply("XRF123  ", 'B', 'A', "ACK"), xrf_port);
        reflector->drain(30);
        // Discards the "linking" and "linked" events, so that the caller's next call sees just
        // what happens afterwards.
        published("link");
    }

    // Moves one second at a time with a pump after each, so the engine lives through every second
    // of a countdown instead of one jump of n.
    void ticks(int n) {
        for (int i = 0; i < n; ++i) {
            FakeClock::advance(1);
            pump(1);
        }
    }

    std::string peer() const { return "127.0.0.2:" + std::to_string(xrf_port); }

    std::unique_ptr<Udp> reflector;
    time_t taken_at = 0;  // events since then are published now
};

TEST_F(MqttEvents, AnRfLinkTellsWhoAskedAndEachStep) {
    // Six characters of system name, the remote module, then L for link; 'B' is the local module
    // the user spoke on.
    command("XRF123AL", "N0USR   ", 'B');
    const json linking = {{"module", "B"},        {"action", "linking"}, {"target", "XRF123"},
                          {"target_module", "A"}, {"protocol", "XRF"},   {"peer", peer()},
                          {"reason", "rf"},       {"requested_by", "N0USR"}};
    // Comparing whole vectors checks the number of events and their exact set of fields: a second
    // event or an extra key fails too. The padding of "N0USR   " must be gone.
    EXPECT_EQ(published("link"), std::vector<json>{linking});

    deliver(*reflector, xrf_reply("XRF123  ", 'B', 'A', "ACK"), xrf_port);
    json linked = linking;
    linked["action"] = "linked";
    EXPECT_EQ(published("link"), std::vector<json>{linked});

    command("       U", "N1OTH   ", 'B');
    json unlinked = linking;
    unlinked["action"] = "unlinked";
    // The name is that of the user who unlinked, not of the one who linked; the other fields still
    // describe the link that ended.
    unlinked["requested_by"] = "N1OTH";
    EXPECT_EQ(published("link"), std::vector<json>{unlinked});

    // Refused: nothing is sent, nothing else happens.
    command("NOSUCHAL", "N0USR   ", 'C');
    // There is no "protocol" or "peer" here, and the exact comparison below requires their
    // absence: an unknown system has no address to tell.
    const json refused = {{"module", "C"},         {"action", "refused"}, {"target", "NOSUCH"}, {"target_module", "A"},
                          {"reason", "unknown_system"}, {"requested_by", "N0USR"}};
    EXPECT_EQ(published("link"), std::vector<json>{refused});
}

// How a confirmed or a waiting link ends, and what a subscriber is told.
TEST_F(MqttEvents, EachEndOfALinkHasItsActionAndReason) {
    // One way for a link to end. "confirmed" chooses whether the reflector has acknowledged before
    // "end" runs, which decides between the expected actions "failed" and "unlinked".
    struct Case {
        const char *name;
        bool confirmed;
        std::function<void()> end;
        const char *action, *reason;
    };
    const Case cases[] = {
        {"refused by the reflector", false,
         [&] { deliver(*reflector, xrf_reply("XRF123  ", 'B', 'A', "NAK"), xrf_port); }, "failed", "rejected"},
        {"never answered", false, [&] { ticks(LINK_COUNTDOWN + 2); }, "failed", "timeout"},
        {"unlinked by the reflector", true,
         [&] { deliver(*reflector, xrf_request("XRF123  ", 'A', ' '), xrf_port); }, "unlinked", "remote"},
        {"silent reflector", true, [&] { ticks(LINK_COUNTDOWN + 2); }, "unlinked", "timeout"},
        {"the control socket", true, [&] { run_command(parse_control_line("unlink B").command, {asked_by(link_cause::control)}); }, "unlinked", "control"},
        {"shutdown", true, [&] { links_shutdown(); }, "unlinked", "shutdown"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.confirmed) {
            link_b();
        } else {
            // The same request as in link_b() but without the ACK, so the link is still waiting
            // when the case ends it. Taking the "linking" event here leaves just the final one for
            // the check.
            request_link('B', "XRF123  ", 'A', asked_by(link_cause::startup));
            reflector->drain(30);
            published("link");
        }
        c.end();
        const std::vector<json> got = published("link");
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]["action"], c.action) << got[0];
        EXPECT_EQ(got[0]["reason"], c.reason) << got[0];
        EXPECT_EQ(got[0]["target"], "XRF123") << got[0];
        EXPECT_EQ(got[0]["peer"], peer()) << got[0];
        // The link was asked for at start-up, so there is no user to name, even when the control
        // socket ends it.
        EXPECT_FALSE(got[0].contains("requested_by")) << got[0];
        // Index 1 is module B. The link must be free again, because the next case requests it anew
        // on the same module.
        EXPECT_FALSE(link_in_use(link_of(1)));
    }
}

TEST_F(MqttEvents, AStreamStartsAndEndsWithItsHeaderDurationAndFrames) {
    DstrHeader h;
    h.my = "N0USR   ";
    h.sfx = "ID51";
    h.ur = "CQCQCQ  ";
    from_gateway(dstr_header(h));
    from_gateway(dstr_header(h));  // headers come five times over: one start
    // Trailing blanks are trimmed, but those inside "TE1ST  B" stay, as they put the module letter
    // in the eighth place.
    const json start = {{"module", "B"},    {"action", "start"}, {"source", "local"},     {"my", "N0USR"},
                        {"suffix", "ID51"}, {"ur", "CQCQCQ"},    {"rpt1", "TE1ST  B"}, {"rpt2", "TE1ST  G"}};
    EXPECT_EQ(published("stream"), std::vector<json>{start});

    for (uint8_t seq = 0; seq < 20; ++seq) {
        // The clock moves before each frame, so 20 frames of 20 ms put the last one 400 ms after
        // the header: the duration of 0.4 expected below. The two headers are not among the 20
        // frames.
        FakeClock::advance_ms(20);
        from_gateway(dstr_voice(h.sid, seq == 19 ? (seq | SEQ_END) : seq));
    }
    json end = start;
    end["action"] = "end";
    end["duration"] = 0.4;
    end["frames"] = 20;
    EXPECT_EQ(published("stream"), std::vector<json>{end});

    // From the link, and one that never sends its last frame: it ends when the air is silent.
    link_b();
    // 0x51, 0x7A is the stream id; the voice frame below repeats it to belong to this header.
    Bytes b = dsvt_frame(DSVT_HEADER_LEN, FRAME_TYPE_HEADER, 0x51, 0x7A, 0x80);
    std::memcpy(&b[DSVT_RPT2], "XRF123 A", 8);
    std::memcpy(&b[DSVT_RPT1], "XRF123 G", 8);
    std::memcpy(&b[DSVT_UR], "CQCQCQ  ", 8);
    std::memcpy(&b[DSVT_MY], "N9FAR   ", 8);
    std::memcpy(&b[DSVT_SFX], "    ", 4);
    // Has to follow the callsigns, since a checksum taken earlier would not match them.
    header_crc(b.data());
    deliver(*reflector, b, xrf_port);
    deliver(*reflector, dsvt_frame(DSVT_VOICE_LEN, FRAME_TYPE_VOICE, 0x51, 0x7A, 0), xrf_port);
    std::vector<json> got = published("stream");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["source"], "link");
    EXPECT_EQ(got[0]["my"], "N9FAR");
    // Four blanks trim to an empty text.
    EXPECT_EQ(got[0]["suffix"], "");
    EXPECT_EQ(got[0]["rpt2"], "TE1ST  B") << "as the local gateway gets it";
    ticks(ON_AIR_SILENCE + 2);
    got = published("stream");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["action"], "end");
    // The one voice frame; the header is not counted.
    EXPECT_EQ(got[0]["frames"], 1);
}

TEST_F(MqttEvents, DongleUsersComeAndGoWithAReason) {
    // Port 0 lets the system pick a free port, so the expected peer is built from a.port().
    Udp a("127.0.0.4", 0), b("127.0.0.5", 0);
    deliver(a, xrf_keepalive("N0ABC   "), xrf_port);
    deliver(b, xrf_keepalive("N0DEF   "), xrf_port);
    const json connected = {{"action", "connected"},
                            {"callsign", "N0ABC"},
                            {"protocol", "XRF"},
                            {"peer", "127.0.0.4:" + std::to_string(a.port())}};
    std::vector<json> got = published("user");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], connected);

    // N0DEF keeps talking; N0ABC falls silent.
    for (int i = 0; i < LINK_COUNTDOWN + 2; ++i) {
        deliver(b, xrf_keepalive("N0DEF   "), xrf_port);
        ticks(1);
    }
    json gone = connected;
    gone["action"] = "disconnected";
    gone["reason"] = "timeout";
    EXPECT_EQ(published("user"), std::vector<json>{gone});

    run_command(parse_control_line("dongles off").command, {asked_by(link_cause::control)});
    got = published("user");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["callsign"], "N0DEF");
    EXPECT_EQ(got[0]["reason"], "forbidden");
}

// Callsigns are outside bytes: a subscriber gets printable text, never raw bytes.
TEST_F(MqttEvents, OutsideBytesArePrintableInTheJson) {
    site_event ev;
    ev.kind = event_kind::user;
    ev.user = user_action::connected;
    // Exactly eight bytes, without the closing zero: a quote and a backslash, which JSON must
    // escape, then a control byte and a high byte, then two blanks.
    std::memcpy(ev.call, "N\"0\\\x01\xff  ", 8);
    const std::string text = mqtt_event_json(ev);
    for (unsigned char c : text) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << text;
    // After parsing, the quote and the backslash are back as they were, 0x01 and 0xff have each
    // become '?', and the blanks are trimmed.
    EXPECT_EQ(json::parse(text)["user"]["callsign"], "N\"0\\??");
}

// Nothing is kept while no report publishes; a queue nobody takes from stays bounded.
TEST_F(MqttEvents, EventsAreKeptOnlyWhenWantedAndBounded) {
    events_enable(false);
    // The command that gives a "linking" event in the first test leaves the queue empty here.
    command("XRF123AL", "N0USR   ", 'B');
    site_event ev;
    EXPECT_FALSE(take_event(ev));

    events_enable(true);
    for (uint32_t i = 0; i < EVENTS_MAX + 10; ++i) {
        // The frame count serves as a serial number. With 10 more than fit, numbers 0 to 9 are
        // pushed out and 10 is the first one left.
        ev.frames = i;
        record_event(ev);
    }
    EXPECT_EQ(take_events_dropped(), 10u);
    ASSERT_TRUE(take_event(ev));
    EXPECT_EQ(ev.frames, 10u) << "the oldest went";
}

}  // namespace
