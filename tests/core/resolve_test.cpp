// SPDX-License-Identifier: GPL-2.0-or-later
// Host names are looked up in the background: a silent DNS server never holds up the
// relay or the keepalives, datagrams never start a lookup, failures free the module.
#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>

#include "core/frames.h"
#include "core/gwys.h"
#include "core/resolve.h"
#include "fake_dns.h"
#include "fixture.h"
#include "frame_helpers.h"
#include "links/link_record.h"
#include "links/link_request.h"
#include "local_side.h"
#include "loop.h"

namespace {

class Resolve : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(dns.ok());
        E().dns_servers = dns.server();
        FakeClock::install(1797239107);
        E().last_tick_ms = static_cast<int64_t>(FakeClock::now) * 1000;
        remote = std::make_unique<Udp>("127.0.0.2", xrf_port);
        ASSERT_TRUE(remote->ok());
    }

    // Passes of the loop (no second passes) until done() holds; false after a generous bound.
    bool pump_until(const std::function<bool()> &done, int bound_ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            loop_pass(20000);
        }
        return true;
    }
    // One second passes and the tick runs.
    void second() {
        FakeClock::advance(1);
        loop_pass(0);
    }

    const link_record &rec(int i) const { return L().modules[i].link; }
    gateway_entry named(const char *host) const { return gateway_at(host, xrf_port); }
    // Whether the resolver has the address for host yet (only to know when to go on).
    static bool known(const char *host, const char *ip) {
        peer_addr a;
        peer_parse(ip, 0, a);
        return known_host_has(host, a);
    }

    FakeDns dns;
    std::unique_ptr<Udp> remote;
};

TEST_F(Resolve, NamedHostIsLinkedWhenTheAnswerComes) {
    dns.set_answer("xrf.talvex.test", {"127.0.0.2"});
    E().gwy_list["XRFDNS  "] = named("xrf.talvex.test");

    request_link('B', "XRFDNS  ", 'A');
    // Claimed while it waits: an inbound system cannot take the module, nothing is sent yet.
    EXPECT_STREQ(rec(1).remote_call, "XRFDNS  ");
    EXPECT_EQ(rec(1).connected, 0);
    EXPECT_FALSE(log.has("sending link request")) << log.dump();

    std::vector<Bytes> got;
    ASSERT_TRUE(pump_until([&] {
        for (Bytes &b : remote->drain(0)) got.push_back(b);
        return got.size() >= 5;
    })) << log.dump();
    for (const Bytes &b : got) EXPECT_EQ(b, xrf_request(OWNER, 'B', 'A'));
    EXPECT_TRUE(log.has("sending link request from mod B to link with: [XRFDNS  ] mod A [xrf.talvex.test]\n"))
        << log.dump();

    // Known now: the next request goes out at once, without asking again.
    const int asked = dns.queries("xrf.talvex.test");
    request_link('C', "XRFDNS  ", 'B');
    EXPECT_EQ(remote->drain().size(), 5u);
    EXPECT_EQ(dns.queries("xrf.talvex.test"), asked);
}

TEST_F(Resolve, SilentServerHoldsUpNeitherRelayNorKeepalives) {
    dns.set_mode(FakeDns::Mode::Silent);
    E().gwy_list["XRFDNS  "] = named("xrf.talvex.test");
    set_link(0, "XRF123", "127.0.0.2", xrf_port, 'C', true);
    Udp dongle("127.0.0.4");
    add_dongle("127.0.0.4", dongle.port(), "DX1ABC", dongle_kind::xrf);
    Udp gateway("127.0.0.1", g2_port);

    request_link('B', "XRFDNS  ", 'A');
    ASSERT_TRUE(pump_until([&] { return dns.queries("xrf.talvex.test") > 0; }));

    // A stream on module A, from its linked remote, while the lookup hangs: each frame is
    // passed on in the pass that reads it.
    Bytes h = dsvt_frame(DSVT_HEADER_LEN, FRAME_TYPE_HEADER, 0x21, 0x43, 0x80);
    std::memcpy(&h[DSVT_RPT2], "XRF123 C", 8);
    std::memcpy(&h[DSVT_RPT1], "XRF123 G", 8);
    std::memcpy(&h[DSVT_UR], "CQCQCQ  ", 8);
    std::memcpy(&h[DSVT_MY], "N0ABC   ", 8);
    deliver(*remote, h, xrf_port);
    EXPECT_EQ(gateway.recv().size(), static_cast<size_t>(DSVT_HEADER_LEN));
    for (uint8_t seq = 0; seq < 5; ++seq) {
        deliver(*remote, dsvt_frame(DSVT_VOICE_LEN, FRAME_TYPE_VOICE, 0x21, 0x43, seq), xrf_port);
        EXPECT_EQ(gateway.recv(), dsvt_frame(DSVT_VOICE_LEN, FRAME_TYPE_VOICE, 0x21, 0x43, seq)) << int(seq);
    }
    EXPECT_EQ(of_size(dongle.drain(), DSVT_VOICE_LEN).size(), 5u);

    // Keepalives on every tick, and the lookup given up after a few seconds.
    const Bytes keepalive = xrf_keepalive(OWNER);
    for (int s = 1; s <= LINK_RESOLVE_SECONDS; ++s) {
        second();
        EXPECT_EQ(dongle.recv(), keepalive) << "second " << s;
        EXPECT_EQ(remote->recv(), keepalive) << "second " << s;
    }
    EXPECT_TRUE(log.has("Call XRFDNS   is host xrf.talvex.test but could not resolve to IP\n")) << log.dump();
    EXPECT_EQ(rec(1).remote_call[0], '\0');
    EXPECT_EQ(rec(1).remote_module, ' ');
    EXPECT_TRUE(remote->drain(50).empty());
}

TEST_F(Resolve, FailedLookupFreesTheModule) {
    struct Case {
        const char *name;
        FakeDns::Mode mode;
    };
    const Case cases[] = {{"no such name", FakeDns::Mode::Answer}, {"server refuses", FakeDns::Mode::Refuse}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dns.set_mode(c.mode);
        log.clear();
        E().gwy_list["NORES   "] = named("nores.talvex.test");
        request_link('C', "NORES   ", 'A');
        ASSERT_TRUE(pump_until([&] { return log.has("could not resolve"); })) << log.dump();
        EXPECT_EQ(log.lines(), std::vector<std::string>{"Call NORES    is host nores.talvex.test but could not "
                                                        "resolve to IP\n"});
        EXPECT_EQ(rec(2).remote_call[0], '\0');
        EXPECT_EQ(rec(2).remote_module, ' ');
        EXPECT_EQ(rec(2).countdown, 0);

        // Free means free: a listed system may link itself in.
        E().gwy_list["XRF456  "] = gateway_at("127.0.0.3", xrf_port);
        Udp repeater("127.0.0.3", xrf_port);
        deliver(repeater, xrf_request("XRF456  ", 'A', 'C'), xrf_port);
        EXPECT_EQ(repeater.recv(), xrf_reply("XRF456  ", 'A', 'C', "ACK"));
        free_link(L().modules[2].link);
    }
}

// A name with addresses of both families links over IPv4 unless IPv6 is both usable and
// preferred; one with IPv6 addresses alone cannot be linked without MY_TALVEX_IP6.
TEST_F(Resolve, FamilyOfTheAddressLinkedTo) {
    struct Case {
        const char *name;
        std::vector<std::string> answer;
        const char *ip6;  // MY_TALVEX_IP6
        bool prefer_ipv6;
        const char *linked;  // nullptr: refused
    };
    const Case cases[] = {
        {"both.talvex.test", {"127.0.0.2", "fd00:7a1::11"}, "", false, "127.0.0.2"},
        {"both-ip6.talvex.test", {"127.0.0.2", "fd00:7a1::11"}, "::1", false, "127.0.0.2"},
        {"both-prefer.talvex.test", {"127.0.0.2", "fd00:7a1::11"}, "::1", true, "fd00:7a1::11"},
        {"both-prefer-no-ip6.talvex.test", {"127.0.0.2", "fd00:7a1::11"}, "", true, "127.0.0.2"},
        {"only6.talvex.test", {"fd00:7a1::11"}, "::", false, "fd00:7a1::11"},
        {"only6-no-ip6.talvex.test", {"fd00:7a1::11"}, "", true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        configure([&](config &cf) {
            cf.MY_TALVEX_IP6 = config_address(c.ip6);
            cf.PREFER_IPV6 = c.prefer_ipv6;
        });
        dns.set_answer(c.name, c.answer);
        E().gwy_list["XRFNAME "] = named(c.name);
        log.clear();
        EXPECT_EQ(request_link('A', "XRFNAME ", 'B'), link_outcome::waiting);
        ASSERT_TRUE(pump_until([&] { return rec(0).remote_addr.valid() || !link_in_use(rec(0)); })) << log.dump();
        // Either family's address is the listed host's, as an inbound link is matched.
        for (const std::string &a : c.answer) EXPECT_TRUE(known(c.name, a.c_str())) << a;
        if (c.linked) {
            EXPECT_EQ(peer_host(rec(0).remote_addr), c.linked);
            EXPECT_EQ(rec(0).remote_addr.port, xrf_port);
        } else {
            const std::string refusal = "Call XRFNAME  at " + std::string(c.name) +
                                        " (fd00:7a1::11) is reachable over IPv6 only and MY_TALVEX_IP6 is not set: "
                                        "not linked\n";
            EXPECT_EQ(log.lines(), std::vector<std::string>{refusal});
            EXPECT_FALSE(link_in_use(rec(0)));
            // Once the answer is known, a request is refused at once and the module's pending one stays.
            set_link(0, "REF001", "127.0.0.3", ref_port, 'C', false);
            log.clear();
            EXPECT_EQ(request_link('A', "XRFNAME ", 'B'), link_outcome::no_ipv6);
            EXPECT_EQ(log.lines(), std::vector<std::string>{refusal});
            EXPECT_STREQ(rec(0).remote_call, "REF001  ");
        }
        free_link(L().modules[0].link);
    }
    EXPECT_TRUE(remote->drain(50).size() >= 5) << "the IPv4 requests reach the system";
}

TEST_F(Resolve, ANewRequestReplacesTheOneWaiting) {
    dns.set_mode(FakeDns::Mode::Silent);
    dns.set_answer("xrf.talvex.test", {"127.0.0.2"});
    E().gwy_list["XRFDNS  "] = named("xrf.talvex.test");
    E().gwy_list["XRF123  "] = gateway_at("127.0.0.2", xrf_port);
    request_link('B', "XRFDNS  ", 'A');
    ASSERT_TRUE(pump_until([&] { return dns.queries("xrf.talvex.test") > 0; }));
    request_link('B', "XRF123  ", 'C');
    EXPECT_EQ(remote->drain().size(), 5u);
    EXPECT_EQ(L().modules[1].link.remote_module, 'C');

    // The late answer (the server's retry is answered) changes nothing.
    dns.set_mode(FakeDns::Mode::Answer);
    for (int s = 0; s < LINK_RESOLVE_SECONDS + 1; ++s) second();
    ASSERT_TRUE(pump_until([&] { return known("xrf.talvex.test", "127.0.0.2"); }));
    EXPECT_STREQ(rec(1).remote_call, "XRF123  ");
    EXPECT_EQ(rec(1).remote_module, 'C');
    EXPECT_FALSE(log.has("could not resolve")) << log.dump();
    EXPECT_TRUE(of_size(remote->drain(50), 11).empty()) << "no request for the replaced link";
}

// Anyone can send a datagram claiming a listed callsign: it must never make the engine ask DNS.
TEST_F(Resolve, InboundRequestsStartNoLookup) {
    dns.set_answer("rpt.talvex.test", {"127.0.0.3"});
    write_file(cfg().GWYS, "XRF456 rpt.talvex.test " + std::to_string(xrf_port) + "\nXRF789 127.0.0.5 " +
                             std::to_string(xrf_port) + "\n");
    ASSERT_TRUE(load_gwys(cfg().GWYS));
    Udp repeater("127.0.0.3", xrf_port);
    Udp stranger("127.0.0.4", xrf_port);

    // Before the list's names are known: refused, nothing asked.
    log.clear();
    for (int i = 0; i < 3; ++i) {
        deliver(repeater, xrf_request("XRF456  ", 'A', 'B'), xrf_port);
        deliver(stranger, xrf_keepalive("XRF456  "), xrf_port);
    }
    EXPECT_EQ(dns.total_queries(), 0);
    EXPECT_TRUE(log.has("Incoming link from XRF456  ,127.0.0.3 but not from its host in gwys.txt\n")) << log.dump();
    EXPECT_EQ(rec(1).remote_call[0], '\0');

    // The tick looks the list's names up (dotted ones never); then the listed host links in.
    second();
    ASSERT_TRUE(pump_until([&] { return known("rpt.talvex.test", "127.0.0.3"); }));
    deliver(repeater, xrf_request("XRF456  ", 'A', 'B'), xrf_port);
    EXPECT_EQ(repeater.recv(), xrf_reply("XRF456  ", 'A', 'B', "ACK")) << log.dump();
    EXPECT_EQ(rec(1).connected, 1);

    // A stranger claiming the same callsign is compared with the known address only.
    const int asked = dns.total_queries();
    log.clear();
    deliver(stranger, xrf_request("XRF456  ", 'A', 'C'), xrf_port);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Incoming link from XRF456  ,127.0.0.4 but not from its host "
                                                    "in gwys.txt\n"});
    EXPECT_EQ(dns.total_queries(), asked);
    EXPECT_EQ(dns.queries("127.0.0.5"), 0);
}

TEST_F(Resolve, ListNamesAreAskedAgainEveryFewMinutes) {
    dns.set_answer("rpt.talvex.test", {"127.0.0.3"});
    write_file(cfg().GWYS, "XRF456 rpt.talvex.test " + std::to_string(xrf_port) + "\n");
    ASSERT_TRUE(load_gwys(cfg().GWYS));
    second();
    ASSERT_TRUE(pump_until([&] { return known("rpt.talvex.test", "127.0.0.3"); }));

    // A dynamic-DNS host moves: the refresh finds the new address.
    dns.set_answer("rpt.talvex.test", {"127.0.0.4"});
    for (int s = 0; s < 60; ++s) second();
    pump(3);
    EXPECT_EQ(dns.queries("rpt.talvex.test"), 1) << "not asked again within a minute";
    FakeClock::advance(300);
    loop_pass(0);
    ASSERT_TRUE(pump_until([&] { return known("rpt.talvex.test", "127.0.0.4"); }));
    EXPECT_EQ(dns.queries("rpt.talvex.test"), 2);
    Udp moved("127.0.0.4", xrf_port);
    deliver(moved, xrf_request("XRF456  ", 'A', 'A'), xrf_port);
    EXPECT_EQ(moved.recv(), xrf_reply("XRF456  ", 'A', 'A', "ACK")) << log.dump();
}

}  // namespace
