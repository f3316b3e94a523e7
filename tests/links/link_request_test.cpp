// SPDX-License-Identifier: GPL-2.0-or-later
// Outbound link requests: the datagrams each protocol gets, every refusal, and
// the start-up link.
#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <memory>

#include "control.h"
#include "core/gwys.h"
#include "core/net.h"
#include "fake_dns.h"
#include "fixture.h"
#include "frame_helpers.h"
#include "links/link_request.h"
#include "loop.h"

namespace {

// The tests expect these same five bytes whichever system and modules a REF link is asked for, so
// the modules show up only in the link record and the log.
const Bytes REF_CONNECT = {0x05, 0x00, 0x18, 0x00, 0x01};

std::string addr_text(const peer_addr &a) { return peer_text(a); }

// Each system put in the gateway list has a socket bound to its very address and port, so whatever
// a request sends lands in a socket the test can drain, and silence there means nothing was sent
// to that system.
class LinkRequest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        Engine &e = E();
        // Keys are callsigns padded with blanks to eight characters, the form the tests also pass
        // to request_link.
        e.gwy_list["XRF123  "] = gateway_at("127.0.0.2", xrf_port);
        e.gwy_list["REF001  "] = gateway_at("127.0.0.3", ref_port);
        xrf_remote = std::make_unique<Udp>("127.0.0.2", xrf_port);
        ref_remote = std::make_unique<Udp>("127.0.0.3", ref_port);
        // A failed bind ends SetUp here and the test body is not run, so silence on a dead socket
        // cannot pass for a refusal.
        ASSERT_TRUE(xrf_remote->ok());
        ASSERT_TRUE(ref_remote->ok());
    }

    const link_record &rec(int i) const { return L().modules[i].link; }

    // A free record has an empty call, a blank module rather than a NUL, both counters at zero and
    // no valid address.
    static void expect_free(const link_record &r) {
        EXPECT_EQ(r.remote_call[0], '\0');
        EXPECT_EQ(r.remote_module, ' ');
        EXPECT_EQ(r.connected, 0);
        EXPECT_EQ(r.countdown, 0);
        EXPECT_FALSE(r.remote_addr.valid());
    }

    std::unique_ptr<Udp> xrf_remote, ref_remote;
};

TEST_F(LinkRequest, XrfPortSendsFiveLinkRequestsAndFillsTheRecord) {
    // An unanswered request of the module is replaced.
    set_link(1, "OLD123", "127.0.0.4", ref_port, 'A', false);
    // A leftover stream id is planted so that the zero expected below proves the request clears
    // it.
    L().modules[1].link.out_stream_id[0] = 7;

    request_link('B', "XRF123  ", 'C');

    const auto got = xrf_remote->drain();
    ASSERT_EQ(got.size(), 5u);
    for (const Bytes &b : got) EXPECT_EQ(b, xrf_request(OWNER, 'B', 'C'));
    EXPECT_EQ(ntohs(xrf_remote->last_from.sin_port), xrf_port) << "requests leave from the XRF socket";
    // Absence can only be shown by waiting a while for a datagram that must not come.
    EXPECT_TRUE(ref_remote->drain(50).empty());

    const link_record &r = rec(1);
    EXPECT_STREQ(r.remote_call, "XRF123  ");
    EXPECT_EQ(addr_text(r.remote_addr), "127.0.0.2:" + std::to_string(xrf_port));
    EXPECT_EQ(r.local_module, 'B');
    EXPECT_EQ(r.remote_module, 'C');
    EXPECT_EQ(r.countdown, 30);
    EXPECT_EQ(r.connected, 0);
    EXPECT_EQ(r.out_stream_id[0], 0);
    EXPECT_EQ(r.out_stream_id[1], 0);
    EXPECT_TRUE(log.has("sending link request from mod B to link with: [XRF123  ] mod C [127.0.0.2]\n")) << log.dump();
    EXPECT_EQ(status_text().find("XRF123"), std::string::npos) << "a request is not shown until confirmed";
}

// The second module asks while the first request is unanswered: its record is filled and its
// countdown started, but no datagram and no log line follow.
TEST_F(LinkRequest, RefPortSendsOneConnectAndASecondModuleRidesOnIt) {
    request_link('A', "REF001  ", 'A');
    const auto got = ref_remote->drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], REF_CONNECT);
    EXPECT_EQ(ntohs(ref_remote->last_from.sin_port), ref_port);
    EXPECT_TRUE(log.has("sending link command from mod A to: [REF001  ] mod A [127.0.0.3]\n")) << log.dump();
    EXPECT_TRUE(xrf_remote->drain(50).empty());

    log.clear();
    request_link('C', "REF001  ", 'B');
    EXPECT_TRUE(ref_remote->drain().empty()) << "the REF system is already being connected";
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    const link_record &r = rec(2);
    EXPECT_STREQ(r.remote_call, "REF001  ");
    EXPECT_EQ(r.remote_module, 'B');
    EXPECT_EQ(r.local_module, 'C');
    EXPECT_EQ(r.countdown, 30);
    EXPECT_EQ(r.connected, 0);
    EXPECT_EQ(addr_text(r.remote_addr), "127.0.0.3:" + std::to_string(ref_port));
}

// One refused request: setup, which may be null, builds the obstacle, then from, call and to go to
// request_link.
struct Refusal {
    const char *name;
    std::function<void(Engine &, int xrf_port)> setup;
    char from;
    const char *call;
    char to;
    const char *log_line;  // nullptr: nothing may be logged
};

// A refused request leaves the module as it was: here, waiting for an earlier request's answer.
TEST_F(LinkRequest, RefusalsLeaveTheModuleAsItWasAndSendNothing) {
    // Record indexes count from module A, so put_link(1, ...) occupies module B and the log is
    // expected to name mod(B).
    const Refusal cases[] = {
        {"unknown call", nullptr, 'A', "NOPE    ", 'A', "NOPE     not found in gwy list\n"},
        {"other module linked to the same remote module",
         [](Engine &, int p) { put_link(1, "XRF123", "127.0.0.2", p, 'C', true); },
         'A', "XRF123  ", 'C', "Another mod(B) is already linked to XRF123   C\n"},
        {"other module still waiting for the same remote module",
         [](Engine &, int p) { put_link(2, "XRF123", "127.0.0.2", p, 'A', false); },
         'B', "XRF123  ", 'A', "Another mod(C) is already linked to XRF123   A\n"},
        // Any valid form of an IPv6 address; the log shows it as it is written everywhere else.
        {"IPv6 system while MY_TALVEX_IP6 is not set",
         [](Engine &e, int p) { e.gwy_list["XRF905  "] = gateway_at("FD00:7a1:0::11", p); }, 'B', "XRF905  ",
         'A', "Call XRF905   at FD00:7a1:0::11 (fd00:7a1::11) is reachable over IPv6 only and MY_TALVEX_IP6 is not "
              "set: not linked\n"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        Engine &e = E();
        // Links made by the setup of an earlier case would otherwise still be there and could
        // cause a refusal of their own.
        for (int i = 0; i < 3; ++i) free_link(L().modules[i].link);
        const int idx = c.from - 'A';
        // The waiting request is placed before setup runs, and each setup that adds a link uses
        // another module, so this record can change only through the request under test.
        set_link(idx, "OLD123", "127.0.0.4", xrf_port, 'A', false);
        if (c.setup) c.setup(e, xrf_port);
        // Cleared after setup, so the exact comparison below sees only what the request itself
        // logs.
        log.clear();

        // Any outcome but requested will do here; the log line tells which refusal it was.
        EXPECT_NE(request_link(c.from, c.call, c.to), link_outcome::requested);

        EXPECT_STREQ(rec(idx).remote_call, "OLD123  ");
        EXPECT_EQ(rec(idx).remote_module, 'A');
        EXPECT_EQ(addr_text(rec(idx).remote_addr), "127.0.0.4:" + std::to_string(xrf_port));
        if (c.log_line) {
            EXPECT_EQ(log.lines(), std::vector<std::string>{c.log_line});
        } else {
            EXPECT_TRUE(log.lines().empty()) << log.dump();
        }
        EXPECT_TRUE(xrf_remote->drain(50).empty());
        EXPECT_TRUE(ref_remote->drain(20).empty());
    }
}

TEST_F(LinkRequest, InvalidLocalModuleTouchesNoRecord) {
    // The modules are A to C: D is one past the last, and a lower case letter, a blank and a NUL
    // are no modules either.
    for (char m : {'D', 'a', ' ', '\0'}) {
        SCOPED_TRACE(static_cast<int>(m));
        set_link(0, "XRF123", "127.0.0.2", xrf_port, 'B', true);
        // Taken after module A is linked, so the comparison covers a record in use as well as free
        // ones.
        const link_snapshot before = snapshot_links();
        log.clear();
        request_link(m, "XRF123  ", 'A');
        EXPECT_TRUE(before == snapshot_links());
        ASSERT_EQ(log.lines().size(), 1u);
        // The log shows a NUL escaped, as it shows every byte that is not printable.
        EXPECT_EQ(log.lines()[0], std::string("from_mod ") + (m ? std::string(1, m) : "\\x00") + " invalid\n");
    }
    EXPECT_TRUE(xrf_remote->drain(50).empty());
}

TEST_F(LinkRequest, SameRemoteWithAnotherModuleIsAllowed) {
    // Only the pair of system and remote module must be unique: B holds module C of XRF123, so A
    // may still have its module B.
    set_link(1, "XRF123", "127.0.0.2", xrf_port, 'C', true);
    request_link('A', "XRF123  ", 'B');
    const auto got = xrf_remote->drain();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], xrf_request(OWNER, 'A', 'B'));
    EXPECT_STREQ(rec(0).remote_call, "XRF123  ");
    EXPECT_STREQ(rec(1).remote_call, "XRF123  ");
}

TEST_F(LinkRequest, HostNamesAreResolvedAndOtherPortsMeanRef) {
    // A name, resolved to its first IPv4 address; a port other than the XRF port means REF.
    FakeDns dns;
    ASSERT_TRUE(dns.ok());
    dns.set_answer("named.talvex.test", {"127.0.0.1", "127.0.0.5"});
    E().dns_servers = dns.server();
    // Port 0 lets the system choose a free port, which is then listed for the gateway and selects
    // REF.
    Udp named("127.0.0.1", 0);
    ASSERT_TRUE(named.ok());
    E().gwy_list["NAMED   "] = gateway_at("named.talvex.test", named.port());
    request_link('A', "NAMED   ", 'C');
    Bytes got;
    // The name is resolved while the loop runs, so passes are made until the connect arrives, 500
    // at most; recv(0) only looks and does not wait.
    for (int i = 0; i < 500 && got.empty(); ++i) {
        loop_pass(20000);
        got = named.recv(0);
    }
    EXPECT_EQ(got, REF_CONNECT);
    EXPECT_TRUE(named.drain(50).empty());
    EXPECT_EQ(addr_text(rec(0).remote_addr), "127.0.0.1:" + std::to_string(named.port()));
    EXPECT_TRUE(log.has("sending link command from mod A to: [NAMED   ] mod C [named.talvex.test]\n")) << log.dump();
}

// A gateway-list line whose port is no port is refused when the list is read: the system
// is unknown to a request from anywhere, and nothing is claimed or sent (never to port 0).
TEST_F(LinkRequest, SystemListedWithoutAUsablePortIsUnknown) {
    // Four unusable ports: letters, zero, a good number with a letter after it, and a negative
    // number.
    write_file(cfg().GWYS, "XRF002 127.0.0.2 abc\nXRF003 127.0.0.2 0\nXRF004 127.0.0.2 " + std::to_string(xrf_port) +
                               "x\nXRF005 127.0.0.2 -1\n");
    // Loading still succeeds when every line in the list is refused.
    ASSERT_TRUE(load_gwys(cfg().GWYS));
    for (const char *call : {"XRF002", "XRF003", "XRF004", "XRF005"}) {
        SCOPED_TRACE(call);
        const std::string key = std::string(call) + "  ";
        for (link_record &r : all_links()) free_link(r);
        log.clear();
        EXPECT_EQ(request_link('A', key.c_str(), 'B'), link_outcome::unknown_system);
        EXPECT_EQ(log.lines(), std::vector<std::string>{key + " not found in gwy list\n"});
        // The control command takes the callsign unpadded with the remote module right behind it,
        // as in "link C XRF002A", and must refuse the system just as request_link does.
        EXPECT_EQ(control_answer(std::string("link C ") + call + "A"),
                  std::string("ERR unknown system ") + call + ": not in the gateway list\n");
        for (link_record &r : all_links()) EXPECT_FALSE(link_in_use(r));
    }
    EXPECT_TRUE(xrf_remote->drain(50).empty());
    EXPECT_TRUE(ref_remote->drain(20).empty());
}

TEST_F(LinkRequest, UnansweredRequestExpires) {
    FakeClock::install(1000000);
    Engine &e = E();
    // The last tick is set to the fake clock's present, in milliseconds, so each one-second
    // advance below makes exactly one tick due.
    e.last_tick_ms = static_cast<int64_t>(FakeClock::now) * 1000;
    request_link('C', "XRF123  ", 'A');
    // The first burst of requests is thrown away, so the counts below hold only what the ticks
    // send.
    xrf_remote->drain();
    for (int t = 0; t < 30; ++t) {
        FakeClock::advance(1);
        pump(1);
    }
    EXPECT_STREQ(rec(2).remote_call, "XRF123  ") << "still waiting after 30 ticks";
    EXPECT_FALSE(log.has("Unlinked from"));
    // The waiting request got a keepalive every tick, and the request once more every two seconds.
    int keepalives = 0, requests = 0;
    for (const Bytes &b : xrf_remote->drain()) {
        // The two differ in length, 9 and 11 bytes, so no datagram is counted twice; the request
        // adds local module C and remote module A.
        keepalives += b == bytes_of("TE1ST   \0", 9);
        requests += b == bytes_of("TE1ST   CA\0", 11);
    }
    EXPECT_EQ(keepalives, 30);
    // At one repeat every two seconds, 30 ticks give 15 requests.
    EXPECT_EQ(requests, 30 / (LINK_REQUEST_AGAIN_MS / 1000));
    // The countdown starts at 30 and the record outlives 30 ticks; the 31st frees it.
    FakeClock::advance(1);
    pump(1);
    expect_free(rec(2));
    EXPECT_TRUE(log.has("Unlinked from [XRF123  ] mod A\n")) << log.dump();
}

struct StartupCase {
    const char *text;
    bool requests;
};

TEST_F(LinkRequest, LinkAtStartupLinksForReal) {
    // The text is the local module, a six-character callsign and the remote module; the others
    // fail on an unknown module, a lower case module at either end, or being too short.
    const StartupCase cases[] = {
        {"BXRF123C", true}, {"DXRF123C", false}, {"bXRF123C", false}, {"BXRF123d", false}, {"BXRF12", false},
    };
    for (const StartupCase &c : cases) {
        SCOPED_TRACE(c.text);
        // The first case leaves module B linked, which would break the check for empty records in
        // the later ones.
        for (link_record &r : all_links()) free_link(r);
        configure([&](config &cf) { cf.LINK_AT_STARTUP = startup_target(c.text); });
        loop_start();
        // Draining also empties the socket for the next case; where silence is expected a shorter
        // wait is enough.
        const auto got = xrf_remote->drain(c.requests ? 150 : 50);
        if (c.requests) {
            ASSERT_EQ(got.size(), 5u);
            EXPECT_EQ(got[0], xrf_request(OWNER, 'B', 'C'));
            EXPECT_STREQ(rec(1).remote_call, "XRF123  ");
            EXPECT_EQ(rec(1).remote_module, 'C');
        } else {
            EXPECT_TRUE(got.empty());
            for (int i = 0; i < 3; ++i) EXPECT_EQ(rec(i).remote_call[0], '\0');
        }
    }
}

}  // namespace
