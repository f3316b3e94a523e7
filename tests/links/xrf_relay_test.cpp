// SPDX-License-Identifier: GPL-2.0-or-later
// XRF stream relay: acceptance, the header rewrite, relay to the local gateway
// and the dongle users, and the cross-link relay to another module's link.
#include <arpa/inet.h>

#include <cstring>
#include <memory>

#include "core/frames.h"
#include "fixture.h"
#include "frame_helpers.h"
#include "relay_fixture.h"

namespace {

// XRF senders set the aux byte; a header's checksum is deliberately wrong.
Bytes header(const HeaderSpec &s) { return relay_header(s, 0x01); }
// Builds a voice frame with the same aux byte as the headers. It belongs to a stream only through
// sid0 and sid1, so a test has to repeat the two id bytes its header used.
Bytes voice(uint8_t sid0, uint8_t sid1, uint8_t seq) { return relay_voice(sid0, sid1, seq, 0x01); }

class XrfRelay : public RelayFixture {
protected:
    // Registers the dongle socket's own address and port as an xrf user, so frames sent from that
    // socket are matched to this entry. Tests that send from the dongle call it first.
    dongle_user &dongle_entry() { return add_dongle("127.0.0.4", dongle->port(), "N0ABC   ", dongle_kind::xrf); }
};

// ------------------------------------------------------------ from XRF links

TEST_F(XrfRelay, LinkHeaderIsRewrittenForTheLocalRepeater) {
    configure([&](config &c) { c.QSO_DETAILS = true; });
    set_link(0, "XRF123", "127.0.0.2", xrf_port, 'C', true);
    // Starts below the 30 checked later, so the test can tell a refreshed countdown from one left
    // alone.
    rec(0).countdown = 5;
    HeaderSpec s;
    s.rpt2 = "XRF123 C";
    s.rpt1 = "XRF123 G";
    s.ur = "N0XYZ   ";
    const Bytes h = header(s);

    deliver(*xrf2, h, xrf_port);

    const Bytes got = gateway->recv();
    EXPECT_EQ(got, with_fields(h, "TE1ST  A", "TE1ST  G", "CQCQCQ  ", true));
    // The header went in with a wrong checksum, so a good one here shows it was computed again
    // after the fields were rewritten.
    EXPECT_TRUE(crc_ok(got));
    EXPECT_EQ(rec(0).countdown, 30);
    EXPECT_EQ(heard_as("N0ABC   "), "1000000=TE1ST  A");
    // Values as received, bytes 18-25 after "rpt1=".
    EXPECT_TRUE(log.has("START from remote g2: streamID=18,52, flags=00:00:00, my=N0ABC   , sfx=ABCD, ur=N0XYZ   , "
                        "rpt1=XRF123 C, rpt2=XRF123 G, 56 bytes fromIP=127.0.0.2\n"))
        << log.dump();
    EXPECT_TRUE(xrf2->drain(50).empty()) << "module A's remote is the sender itself";

    // 0x42 is sequence 2 with the 0x40 end bit set. All three frames must reach the gateway byte
    // for byte, but only this last one may log END, which is why the count below is 1.
    for (uint8_t seq : {0x00, 0x01, 0x42}) {
        const Bytes v = voice(0x12, 0x34, seq);
        deliver(*xrf2, v, xrf_port);
        EXPECT_EQ(gateway->recv(), v);
    }
    EXPECT_TRUE(log.has("END from remote g2: streamID=18,52, 27 bytes from IP=127.0.0.2\n")) << log.dump();
    EXPECT_EQ(log.count("END from remote g2"), 1);
}

// Link 0 is module C of XRF123, so a header is taken if it names that module or the local
// repeater. Each case sends one header and one voice frame and checks that both share the same
// fate.
TEST_F(XrfRelay, HeadersNotNamingTheLinkedRemote) {
    set_link(0, "XRF123", "127.0.0.2", xrf_port, 'C', true);
    struct Case {
        const char *name;
        const char *rpt2, *rpt1;
        bool relayed;
        bool new_crc;
        // The rpt1 expected at the gateway, or nullptr where nothing is relayed.
        const char *rpt1_out;
    } cases[] = {
        {"another module of the remote is dropped", "XRF123 B", "XRF123 G", false, false, nullptr},
        {"some other system is dropped", "XRF999 C", "TE1ST  G", false, false, nullptr},
        {"names the local repeater: rpt1 forced", "TE1ST  B", "XRF123 G", true, true, "TE1ST  G"},
        {"names the local repeater fully: untouched, old crc kept", "TE1ST  B", "TE1ST  B", true, false, "TE1ST  B"},
    };
    // Incremented before use, so the four cases run as streams 0x31 to 0x34 and no voice frame can
    // pass on the strength of an earlier case's header.
    uint8_t sid1 = 0x30;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so the count afterwards is 1 for a taken header and 0 for a
        // dropped one.
        E().last_heard.count = 0;
        HeaderSpec s;
        s.sid1 = ++sid1;  // a stream of its own each
        s.rpt2 = c.rpt2;
        s.rpt1 = c.rpt1;
        s.ur = "N0XYZ   ";
        const Bytes h = header(s);
        deliver(*xrf2, h, xrf_port);
        // A dropped header can only be shown by waiting in vain, so that wait is kept short; a
        // relayed one gets a longer limit.
        const Bytes got = gateway->recv(c.relayed ? 500 : 60);
        if (c.relayed) {
            // A nullptr field is expected unchanged from the sent header. With new_crc false even
            // the wrong checksum must come through as it was, since no field needed rewriting.
            EXPECT_EQ(got, with_fields(h, nullptr, c.rpt1_out, nullptr, c.new_crc));
            EXPECT_EQ(static_cast<size_t>(E().last_heard.count), 1u);
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_TRUE((E().last_heard.count == 0));
        }
        // Voice frames follow only a header that was taken.
        const Bytes v = voice(0x12, sid1, 0x03);
        deliver(*xrf2, v, xrf_port);
        EXPECT_EQ(gateway->recv(c.relayed ? 500 : 60), c.relayed ? v : Bytes{});
    }
}

// Frames from unknown senders, over either protocol: stream_relay_test.
// A REF link's address that is also a DONGLE-x user sends as that user.
TEST_F(XrfRelay, RefLinkAddressThatIsADongleUserSendsAsThatUser) {
    set_link(1, "REF001", "127.0.0.3", ref_port, 'C', true);
    rec(1).countdown = 5;
    dongle_user &in = add_dongle("127.0.0.3", 4000, "N3AAA   ", dongle_kind::xrf);
    // The two countdowns differ, 2 for the user and 5 for the link, so the checks show which
    // record the header refreshed: the user's goes to 30 and the link's stays at 5.
    in.countdown = 2;
    deliver(*xrf3, header({}), xrf_port);
    EXPECT_EQ(gateway->recv().size(), 56u);
    EXPECT_EQ(in.countdown, 30);
    EXPECT_EQ(rec(1).countdown, 5);
}

// The link is set up as not yet connected. Its header is still rewritten, here to module C for
// index 2, and refreshes the countdown, but it doesn't mark the link as connected.
TEST_F(XrfRelay, RequestedLinkMayAlreadySend) {
    set_link(2, "XRF123", "127.0.0.2", xrf_port, 'A', false);
    rec(2).countdown = 3;
    HeaderSpec s;
    s.rpt2 = "XRF123 A";
    deliver(*xrf2, header(s), xrf_port);
    EXPECT_EQ(field(gateway->recv(), DSVT_RPT2), "TE1ST  C");
    EXPECT_EQ(rec(2).countdown, 30);
    EXPECT_EQ(rec(2).connected, 0);
}

// ------------------------------------------------------------ from dongles
// What a user's stream reaches, and when it crosses to a link, over either protocol:
// stream_relay_test.

TEST_F(XrfRelay, DongleHeaderMustNameTheLocalRepeater) {
    dongle_entry();
    HeaderSpec s;
    s.rpt2 = "XRF123 B";
    deliver(*dongle, header(s), xrf_port);
    EXPECT_TRUE(gateway->drain(50).empty());
    // The module is still blank because the header was dropped before it could be recorded against
    // the user.
    EXPECT_EQ(L().dongle_users.at(host("127.0.0.4"))->mod, ' ');
}

TEST_F(XrfRelay, RefTargetGetsAFramedHeaderCallingCq) {
    dongle_entry();
    set_link(1, "REF001", "127.0.0.3", ref_port, 'C', true);
    HeaderSpec s;
    // The two trailing letters make the rewrite visible: the gateway must get CQCQCQXY as sent,
    // while the REF copy carries plain CQCQCQ.
    s.ur = "CQCQCQXY";
    const Bytes h = header(s);
    deliver(*dongle, h, xrf_port);

    EXPECT_EQ(gateway->recv(), h) << "the REF copy leaves the received header alone";
    const Bytes got = ref3->recv();
    // The expected frame is the received header wrapped for REF, with its fields and checksum then
    // replaced at offset REF_DSVT, because the wrapping shifts them.
    EXPECT_EQ(got, with_fields(ref_framed(h), "REF001 C", "REF001 G", "CQCQCQ  ", true, REF_DSVT));
    EXPECT_TRUE(crc_ok(got, REF_DSVT));
    EXPECT_TRUE(xrf3->drain(50).empty());

    const Bytes v = voice(0x12, 0x34, 0x40);
    deliver(*dongle, v, xrf_port);
    EXPECT_EQ(ref3->recv(), ref_framed(v));
    // Frame 0x40 carries the end bit, so once it has been passed on the outgoing stream id of link
    // 1 is back to 0.
    EXPECT_EQ(rec(1).out_stream_id[0], 0);
}

// The header comes in on module A's link but names local module B. It is therefore rewritten
// twice: rpt1 becomes TE1ST G for the gateway, then that result is addressed to XRF456 A, the
// remote linked to B. The sender gets no copy back.
TEST_F(XrfRelay, LinkStreamNamingAnotherLocalModuleIsPassedOn) {
    set_link(0, "XRF123", "127.0.0.2", xrf_port, 'C', true);
    set_link(1, "XRF456", "127.0.0.3", xrf_port, 'A', true);
    HeaderSpec s;
    s.rpt2 = "TE1ST  B";
    s.rpt1 = "XRF123 G";
    const Bytes h = header(s);
    deliver(*xrf2, h, xrf_port);
    const Bytes local = with_fields(h, nullptr, "TE1ST  G", nullptr, true);
    EXPECT_EQ(gateway->recv(), local);
    EXPECT_EQ(xrf3->recv(), with_fields(local, "XRF456 A", "XRF456 G", nullptr, true));
    EXPECT_TRUE(xrf2->drain(50).empty());
}

}  // namespace
