// SPDX-License-Identifier: GPL-2.0-or-later
// Streams from the local gateway: acceptance, relay to dongle users and to the
// module's link, last-heard and acknowledgement bookkeeping.
#include <arpa/inet.h>

#include <cstring>

#include "core/net.h"
#include "core/state.h"
#include "local_side.h"

namespace {

class Rptr : public LocalSide {};

// Checks a relayed 56-byte DSVT header against the DSTR header it came from.
void expect_relayed_header(const Bytes &d, const Bytes &dstr, const std::string &rpt2, const std::string &rpt1) {
    // A failed ASSERT leaves only this helper, and the calling test goes on. The repeater fields
    // are parameters because they depend on the receiver: dongle users see the station's own call,
    // a link sees the remote system's.
    ASSERT_EQ(d.size(), 56u);
    EXPECT_EQ(field(d, 0, 4), "DSVT");
    EXPECT_EQ(d[DSVT_FRAME_TYPE], 0x10);
    EXPECT_EQ(d[5] | d[6] | d[7], 0);
    EXPECT_EQ(d[DSVT_STREAM_KIND], 0x20);
    EXPECT_EQ(field(d, DSVT_AUX, 3), field(dstr, DSTR_AUX, 3));
    EXPECT_EQ(field(d, DSVT_STREAMID, 2), field(dstr, DSTR_STREAMID, 2));
    EXPECT_EQ(d[DSVT_SEQ], dstr[DSTR_SEQ]);
    EXPECT_EQ(field(d, DSVT_FLAGS, 3), field(dstr, DSTR_FLAGS, 3));
    EXPECT_EQ(field(d, DSVT_RPT2, 8), rpt2);
    EXPECT_EQ(field(d, DSVT_RPT1, 8), rpt1);
    // Always a plain CQ, whatever the sender had in the field; the tests also send "CQCQCQXY" and
    // an unlink command through here.
    EXPECT_EQ(field(d, DSVT_UR, 8), "CQCQCQ  ");
    EXPECT_EQ(field(d, DSVT_MY, 8), field(dstr, DSTR_MY, 8));
    EXPECT_EQ(field(d, DSVT_SFX, 4), field(dstr, DSTR_SFX, 4));
    // The calls have been rewritten, so the checksum of the incoming header no longer fits and a
    // new one is needed.
    EXPECT_TRUE(crc_ok(d));
}

void expect_relayed_voice(const Bytes &d, const Bytes &dstr) {
    // Fifteen bytes of lead and twelve of voice with slow data.
    ASSERT_EQ(d.size(), 27u);
    EXPECT_EQ(field(d, 0, 4), "DSVT");
    EXPECT_EQ(d[DSVT_FRAME_TYPE], 0x20);
    EXPECT_EQ(d[DSVT_STREAM_KIND], 0x20);
    EXPECT_EQ(field(d, DSVT_AUX, 3), field(dstr, DSTR_AUX, 3));
    EXPECT_EQ(field(d, DSVT_STREAMID, 2), field(dstr, DSTR_STREAMID, 2));
    EXPECT_EQ(d[DSVT_SEQ], dstr[DSTR_SEQ]);
    // A 32-byte frame loses its bytes 17 to 19.
    const int from = dstr.size() == 32 ? 20 : 17;
    // In both sizes the twelve bytes wanted are the last ones: 17 + 12 = 29 and 20 + 12 = 32.
    EXPECT_EQ(field(d, DSVT_VOICE, 12), field(dstr, from, 12));
}

TEST_F(Rptr, HeaderReachesEveryDongleFiveTimesRewritten) {
    // Port 0 lets the system pick a free port. The frames can only arrive if the relay uses the
    // port each dongle was added with.
    Udp dx("127.0.0.2", 0), dp("127.0.0.3", 0);
    add_dongle("127.0.0.2", dx.port(), "N1DX", dongle_kind::xrf);
    add_dongle("127.0.0.3", dp.port(), "N1DP", dongle_kind::ref);
    DstrHeader h;
    // Three different values, so flags that changed places would be noticed.
    h.flags[0] = 0x00;
    h.flags[1] = 0x11;
    h.flags[2] = 0x22;
    const Bytes dstr = dstr_header(h);
    from_gateway(dstr);

    auto xs = dx.drain();
    ASSERT_EQ(xs.size(), 5u);
    EXPECT_EQ(port_of(dx.last_from), xrf_port);
    for (const Bytes &b : xs) expect_relayed_header(b, dstr, "TE1ST  B", "TE1ST  G");
    auto ps = dp.drain();
    ASSERT_EQ(ps.size(), 5u);
    EXPECT_EQ(port_of(dp.last_from), ref_port);
    for (const Bytes &b : ps) {
        // The REF form is the same frame with two bytes in front, 58 instead of 56. Without them
        // it must equal what the XRF user got.
        ASSERT_EQ(b.size(), 58u);
        EXPECT_EQ(unframe_ref(b), xs[0]);
    }

    ASSERT_EQ((heard_as("N0USR   ").empty() ? 0u : 1u), 1u);
    const std::string v = heard_as("N0USR   ");
    EXPECT_EQ(v.substr(v.find('=')), "=TE1ST  B");
    // The module remembers the stream id of its last header, 12 34 by default. An end mark with
    // this id is what later asks for the acknowledgement.
    EXPECT_EQ(S().modules[1].ack_stream_id[0], 0x12);
    EXPECT_EQ(S().modules[1].ack_stream_id[1], 0x34);
}

TEST_F(Rptr, NothingToSendStillRecordsTheStation) {
    command("CQCQCQ  ", "N0USR   ", 'C');
    EXPECT_EQ((heard_as("N0USR   ").empty() ? 0u : 1u), 1u);
    EXPECT_EQ(S().modules[2].ack_stream_id[0], 0x12);
    // A header alone draws no answer; it takes the end mark for that.
    EXPECT_TRUE(gw->drain(100).empty());
}

struct LinkCase {
    const char *name;
    bool xrf;
};
// GoogleTest finds this by argument type and prints the name of a failing case, not its raw bytes.
void PrintTo(const LinkCase &c, std::ostream *os) { *os << c.name; }

class RptrLink : public LocalSide, public ::testing::WithParamInterface<LinkCase> {};

// A whole stream from module B reaches B's link: five rewritten headers, the voice
// frames once each, and the end frame releases the link's out_stream_id.
TEST_P(RptrLink, StreamReachesTheModulesLink) {
    const bool xrf = GetParam().xrf;
    // The port alone makes the link one of XRF or REF here; the remote call is the same in both
    // cases.
    const int port = xrf ? xrf_port : ref_port;
    Udp remote("127.0.0.4", port);
    ASSERT_TRUE(remote.ok());
    set_link(1, "XRF123", "127.0.0.4", port, 'C', true);
    DstrHeader h;
    h.flags[1] = 0x40;
    const Bytes dstr = dstr_header(h);
    from_gateway(dstr);

    auto hs = remote.drain();
    ASSERT_EQ(hs.size(), 5u);
    for (Bytes &b : hs) {
        EXPECT_EQ(port_of(remote.last_from), port);
        const Bytes d = xrf ? b : unframe_ref(b);
        // The repeater fields name the far end: the remote call in seven places, followed by the
        // remote module C or by G.
        expect_relayed_header(d, dstr, "XRF123 C", "XRF123 G");
    }
    EXPECT_EQ(L().modules[1].link.out_stream_id[0], 0x12);
    EXPECT_EQ(L().modules[1].link.out_stream_id[1], 0x34);

    // Both frame lengths the gateway may use, then an end frame. Each is compared on its own, so a
    // frame sent twice or held back would show.
    const Bytes v1 = dstr_voice(h.sid, 0x00, 29), v2 = dstr_voice(h.sid, 0x01, 32), end = dstr_voice(h.sid, 0x42, 29);
    for (const Bytes *v : {&v1, &v2, &end}) {
        from_gateway(*v);
        auto got = remote.drain();
        ASSERT_EQ(got.size(), 1u);
        expect_relayed_voice(xrf ? got[0] : unframe_ref(got[0]), *v);
    }
    // Both id bytes are zero when their OR is, which means the link carries no stream.
    EXPECT_EQ(L().modules[1].link.out_stream_id[0] | L().modules[1].link.out_stream_id[1], 0);
    // After the end mark the stream no longer goes to the link.
    from_gateway(dstr_voice(h.sid, 0x03, 29));
    EXPECT_TRUE(remote.drain().empty());
    // The end mark also asked for an acknowledgement, which is read to its end here before the
    // fixture goes away.
    settle_gateway();
}

INSTANTIATE_TEST_SUITE_P(Protocols, RptrLink, ::testing::Values(LinkCase{"Xrf", true}, LinkCase{"Ref", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Rptr, ShortRemoteCallIsFilledWithSpaces) {
    Udp remote("127.0.0.4", xrf_port);
    set_link(1, "XRF1", "127.0.0.4", xrf_port, 'A', true);
    // The record is overwritten by hand so that zero bytes follow the four letters, where
    // set_link() may have put spaces. The relay has to fill the call up to seven places before the
    // module letter, or zeros would go out on the air.
    std::memset(L().modules[1].link.remote_call, 0, 9);
    std::memcpy(L().modules[1].link.remote_call, "XRF1", 4);
    const Bytes dstr = dstr_header(DstrHeader{});
    from_gateway(dstr);
    auto hs = remote.drain();
    ASSERT_EQ(hs.size(), 5u);
    expect_relayed_header(hs[0], dstr, "XRF1   A", "XRF1   G");
}

// Headers that must not reach the link; every one still reaches the dongle users.
TEST_F(Rptr, HeaderConditionsForTheLink) {
    struct Case {
        const char *what;
        char module;
        const char *rpt2;
        const char *ur;
        bool connected;
        bool to_link;
    };
    // The first two rows show that the first six characters decide whether a call is a CQ. Each
    // later row breaks a single condition.
    const Case cases[] = {
        {"plain CQ", 'B', "TE1ST  G", "CQCQCQ  ", true, true},
        {"CQ with any tail", 'B', "TE1ST  G", "CQCQCQXY", true, true},
        {"rpt2 another station", 'B', "N0OTH  G", "CQCQCQ  ", true, false},
        {"rpt2 not the gateway", 'B', "TE1ST  B", "CQCQCQ  ", true, false},
        {"ur a private call", 'B', "TE1ST  G", "N0CALL  ", true, false},
        {"link still pending", 'B', "TE1ST  G", "CQCQCQ  ", false, false},
        {"module letter not A-C", 'D', "TE1ST  G", "CQCQCQ  ", true, false},
    };
    Udp remote("127.0.0.4", xrf_port), dx("127.0.0.2", 0);
    add_dongle("127.0.0.2", dx.port(), "N1DX", dongle_kind::xrf);
    uint8_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Linking anew for each row also clears out_stream_id; the rows that must not reach the
        // link expect a zero there, not the id of an earlier row.
        set_link(1, "XRF123", "127.0.0.4", xrf_port, 'C', c.connected);
        DstrHeader h;
        // A new id for each row, so the check of out_stream_id can only be met by this row's
        // header.
        h.sid[0] = ++n;
        h.module = c.module;
        h.rpt2 = c.rpt2;
        h.ur = c.ur;
        const Bytes dstr = dstr_header(h);
        from_gateway(dstr);
        auto got = remote.drain(100);
        EXPECT_EQ(got.size(), c.to_link ? 5u : 0u);
        EXPECT_EQ(L().modules[1].link.out_stream_id[0], c.to_link ? n : 0);
        auto xs = dx.drain(100);
        ASSERT_EQ(xs.size(), 5u);
        // The module letter goes to the dongle users as it came, even D, which is no module of the
        // site.
        expect_relayed_header(xs[0], dstr, std::string("TE1ST  ") + c.module, "TE1ST  G");
    }
}

TEST_F(Rptr, UnlinkCommandHeaderReachesDonglesButNotTheLink) {
    Udp remote("127.0.0.4", xrf_port), dx("127.0.0.2", 0);
    add_dongle("127.0.0.2", dx.port(), "N1DX", dongle_kind::xrf);
    set_link(1, "XRF123", "127.0.0.4", xrf_port, 'C', true);
    DstrHeader h;
    h.ur = "       U";
    const Bytes dstr = dstr_header(h);
    from_gateway(dstr);
    auto xs = dx.drain();
    ASSERT_EQ(xs.size(), 5u);
    expect_relayed_header(xs[0], dstr, "TE1ST  B", "TE1ST  G");
    // The remote hears the unlink request, never the header.
    auto got = remote.drain();
    // Five datagrams, none of them 56 bytes long: these are the unlink requests. The command is
    // obeyed before the header could go to the link.
    EXPECT_EQ(got.size(), 5u);
    EXPECT_TRUE(of_size(got, 56).empty());
}

TEST_F(Rptr, HeaderWithoutModuleTouchesNoModule) {
    Udp dx("127.0.0.2", 0);
    add_dongle("127.0.0.2", dx.port(), "N1DX", dongle_kind::xrf);
    // A marker no header here carries. If one of the modules were touched, it would be overwritten
    // or cleared.
    S().modules[0].ack_stream_id[0] = S().modules[1].ack_stream_id[0] = S().modules[2].ack_stream_id[0] = 0x77;
    DstrHeader h;
    h.module = 'G';
    const Bytes dstr = dstr_header(h);
    from_gateway(dstr);
    auto xs = dx.drain();
    ASSERT_EQ(xs.size(), 5u);
    expect_relayed_header(xs[0], dstr, "TE1ST  G", "TE1ST  G");
    // A station heard on no module is not entered in the last-heard list either.
    EXPECT_TRUE((E().last_heard.count == 0));
    for (auto &m : S().modules) {
        auto &t = m.ack_stream_id;
        EXPECT_EQ(t[0], 0x77);
        EXPECT_EQ(t[1], 0);
    }
}

TEST_F(Rptr, VoiceFramesReachEveryDongleOnce) {
    Udp dx("127.0.0.2", 0), dp("127.0.0.3", 0);
    add_dongle("127.0.0.2", dx.port(), "N1DX", dongle_kind::xrf);
    add_dongle("127.0.0.3", dp.port(), "N1DP", dongle_kind::ref);
    // No header with this id is sent. Dongle users get voice frames whether or not the stream's
    // start was seen; only links are bound to a stream id.
    const uint8_t sid[2] = {0x55, 0x66};
    for (int len : {29, 32}) {
        SCOPED_TRACE(len);
        const Bytes v = dstr_voice(sid, 0x05, len);
        from_gateway(v);
        auto xs = dx.drain(100);
        ASSERT_EQ(xs.size(), 1u);
        expect_relayed_voice(xs[0], v);
        auto ps = dp.drain(100);
        ASSERT_EQ(ps.size(), 1u);
        // 27 bytes and the two in front of a REF frame.
        ASSERT_EQ(ps[0].size(), 29u);
        EXPECT_EQ(unframe_ref(ps[0]), xs[0]);
    }
}

TEST_F(Rptr, VoiceGoesToTheFirstMatchingLinkOnly) {
    Udp ra("127.0.0.4", xrf_port), rb("127.0.0.5", xrf_port), rc("127.0.0.3", ref_port);
    set_link(0, "XRF111", "127.0.0.4", xrf_port, 'A', true);
    set_link(1, "XRF222", "127.0.0.5", xrf_port, 'B', true);
    set_link(2, "REF333", "127.0.0.3", ref_port, 'C', true);
    const uint8_t sid[2] = {0x21, 0x43}, other[2] = {0x99, 0x01};
    // Two links are given the same id by hand, to show that the search stops at the first match in
    // module order.
    for (int i : {0, 1}) std::memcpy(L().modules[i].link.out_stream_id, sid, 2);
    std::memcpy(L().modules[2].link.out_stream_id, other, 2);

    // The frame bears an end mark, so the test also sees which link is released by it.
    from_gateway(dstr_voice(sid, 0x41, 29));
    EXPECT_EQ(ra.drain().size(), 1u);
    EXPECT_TRUE(rb.drain(100).empty());
    EXPECT_TRUE(rc.drain(100).empty());
    // Only the link that carried the frame is released.
    EXPECT_EQ(L().modules[0].link.out_stream_id[0], 0);
    EXPECT_EQ(L().modules[1].link.out_stream_id[0], 0x21);

    // A frame of no link's stream goes nowhere but to dongle users (none here).
    const uint8_t stray[2] = {0x01, 0x02};
    from_gateway(dstr_voice(stray, 0x02, 29));
    EXPECT_TRUE(ra.drain(100).empty());
    EXPECT_TRUE(rb.drain(100).empty());
    EXPECT_TRUE(rc.drain(100).empty());
}

// Stream id 0000 names no stream: a voice frame carrying it, its header never seen, must not
// reach the linked reflector, whose link, fed by no stream, holds those two zero bytes, nor
// a dongle user of either kind. A real stream's frame after its header still goes.
TEST_F(Rptr, VoiceOfStreamIdZeroReachesNoLink) {
    Udp reflector("127.0.0.4", xrf_port), dx("127.0.0.2", 0), dp("127.0.0.3", 0);
    set_link(1, "XRF123", "127.0.0.4", xrf_port, 'C', true);
    add_dongle("127.0.0.2", dx.port(), "N1DX", dongle_kind::xrf);
    add_dongle("127.0.0.3", dp.port(), "N1DP", dongle_kind::ref);
    const uint8_t zero[2] = {0, 0};
    // Sent first, so a relayed copy would arrive ahead of the header below and be found in the
    // order and the count.
    from_gateway(dstr_voice(zero, 0x01, 29));
    DstrHeader h;  // module B, stream 12 34
    from_gateway(dstr_header(h));
    const Bytes v = dstr_voice(h.sid, 0x02, 29);
    from_gateway(v);

    // In the order sent: the header five times, then that stream's frame, nothing before.
    const auto got = reflector.drain();
    // Five copies of the header and one voice frame. A seventh datagram would be the one with id
    // zero.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].size(), 56u);
    EXPECT_EQ(of_size(got, 56).size(), 5u);
    expect_relayed_voice(got.back(), v);
    for (Udp *user : {&dx, &dp}) {
        SCOPED_TRACE(user->ip());
        std::vector<Bytes> frames = user->drain();
        if (user == &dp)
            for (Bytes &b : frames) b = unframe_ref(b);
        ASSERT_EQ(frames.size(), 6u);
        EXPECT_EQ(frames[0].size(), 56u);
        expect_relayed_voice(frames.back(), v);
    }
}

// Everything but a well-formed DSTR frame from the gateway's address is dropped silently.
TEST_F(Rptr, RejectsForeignSendersAndMalformedFrames) {
    // With details on, an accepted header or end frame writes a line. The empty log below
    // therefore shows that the frame was dropped before it was taken for a stream.
    configure([&](config &cf) { cf.QSO_DETAILS = true; });
    Udp dx("127.0.0.2", 0), remote("127.0.0.4", xrf_port), stranger("127.0.0.2", 0);
    add_dongle("127.0.0.2", dx.port(), "N1DX", dongle_kind::xrf);
    set_link(1, "XRF123", "127.0.0.4", xrf_port, 'C', true);
    // The link already carries stream 12 34. The end frame from a foreign address would release it
    // if the sender were not checked.
    std::memcpy(L().modules[1].link.out_stream_id, "\x12\x34", 2);
    const Bytes good = dstr_header(DstrHeader{});
    const uint8_t sid[2] = {0x12, 0x34};
    const Bytes voice = dstr_voice(sid, 0x41, 29);

    struct Case {
        const char *what;
        Bytes b;
        bool stranger;
    };
    // Changes one byte of a good header, so each such row fails on that byte alone.
    auto mutate = [&](int off, uint8_t v) {
        Bytes b = good;
        b[off] = v;
        return b;
    };
    // Takes its argument by value and leaves the good frame intact. Growing fills with spaces.
    auto resize = [](Bytes b, size_t n) {
        b.resize(n, 0x20);
        return b;
    };
    // The sizes lie around the ones in use, 58 for a header and 29 or 32 for voice. The long row,
    // 58 + 100 = 158, shows that a good start does not excuse what follows it.
    const Case cases[] = {
        {"header from another address", good, true},
        {"end frame from another address", voice, true},
        {"magic", mutate(0, 'X'), false},
        {"byte 6", mutate(6, 0x74), false},
        {"byte 7", mutate(7, 0x13), false},
        {"byte 8", mutate(8, 0x01), false},
        {"type", mutate(9, 0x31), false},
        {"stream kind", mutate(10, 0x21), false},
        {"57 bytes", resize(good, 57), false},
        {"59 bytes", resize(good, 59), false},
        {"28 bytes", resize(voice, 28), false},
        {"30 bytes", resize(voice, 30), false},
        {"31 bytes", resize(voice, 31), false},
        {"33 bytes", resize(voice, 33), false},
        {"valid header with 100 bytes behind it", resize(good, 158), false},
        {"empty", Bytes{}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.stranger) {
            // from_gateway() lets the engine run by itself; a datagram sent from another socket
            // needs pump() before it is read.
            stranger.send(c.b, "127.0.0.1", rptr_port);
            pump(2);
        } else {
            from_gateway(c.b);
        }
        EXPECT_TRUE(dx.drain(50).empty());
        EXPECT_TRUE(remote.drain(50).empty());
        EXPECT_TRUE(log.lines().empty()) << log.dump();
        EXPECT_TRUE((E().last_heard.count == 0));
        EXPECT_EQ(S().modules[1].ack_stream_id[0], 0);
        EXPECT_EQ(L().modules[1].link.out_stream_id[0], 0x12);
    }
    EXPECT_TRUE(gw->drain(100).empty());

    // The other DSTR types are accepted alike.
    for (uint8_t type : {0x13, 0x16}) {
        // The type is in byte 9. The table above has 0x31, which is dropped; the two values tried
        // here pass with the rest of the header unchanged.
        DstrHeader h;
        h.type = type;
        from_gateway(dstr_header(h));
        EXPECT_EQ(dx.drain(100).size(), 5u);
    }
}

TEST_F(Rptr, StartAndEndLinesWithQsoDetails) {
    for (bool qso : {true, false}) {
        SCOPED_TRACE(qso);
        log.clear();
        configure([&](config &c) { c.QSO_DETAILS = qso; });
        // An acknowledgement would write lines of its own and spoil the count of two.
        configure([&](config &c) { c.RPTR_ACK = false; });
        DstrHeader h;
        h.flags[1] = 0x11;
        h.flags[2] = 0x22;
        from_gateway(dstr_header(h));
        from_gateway(dstr_voice(h.sid, 0x01, 32));
        from_gateway(dstr_voice(h.sid, 0x42, 32));
        const auto lines = log.lines();
        if (!qso) {
            EXPECT_TRUE(lines.empty()) << log.dump();
            continue;
        }
        // Three frames give two lines: the voice frame in the middle is not logged.
        ASSERT_EQ(lines.size(), 2u) << log.dump();
        // The stream id is printed in decimal, 0x12 and 0x34 as 18 and 52, while the flags stay in
        // hexadecimal. The calls are those received from the gateway, before any rewriting.
        EXPECT_EQ(lines[0],
                  "START from local g2: cntr=01 02, streamID=18,52, flags=00:11:22, my=N0USR   , sfx=ID51, "
                  "ur=CQCQCQ  , rpt1=TE1ST  B, rpt2=TE1ST  G, 58 bytes fromIP=127.0.0.1\n");
        EXPECT_EQ(lines[1], "END from local g2: cntr=03 04, streamID=18,52, 32 bytes\n");
    }
}

// The acknowledgement bookkeeping: one start per end mark, for the lowest module
// whose last header had the stream's id; none at all with RPTR_ACK off.
TEST_F(Rptr, EndMarkReleasesTracingOfTheLowerModuleOnly) {
    configure([&](config &cf) { cf.DELAY_BETWEEN = 5; });
    DstrHeader h;
    // Both headers use the same stream id, so after them modules A and C wait for the same end
    // mark.
    h.module = 'A';
    from_gateway(dstr_header(h));
    h.module = 'C';
    from_gateway(dstr_header(h));
    EXPECT_EQ(S().modules[0].ack_stream_id[0], 0x12);
    EXPECT_EQ(S().modules[2].ack_stream_id[0], 0x12);

    from_gateway(dstr_voice(h.sid, 0x01, 29));  // no end mark
    EXPECT_EQ(S().modules[0].ack_stream_id[0], 0x12);

    // A is the lower module and is released; C keeps the id. It takes a further end mark, three
    // lines down, to release C, so one end mark never serves two modules.
    from_gateway(dstr_voice(h.sid, 0x42, 29));
    EXPECT_EQ(S().modules[0].ack_stream_id[0] | S().modules[0].ack_stream_id[1], 0);
    EXPECT_EQ(S().modules[2].ack_stream_id[0], 0x12);
    EXPECT_EQ(S().modules[2].ack_stream_id[1], 0x34);
    from_gateway(dstr_voice(h.sid, 0x43, 29));
    EXPECT_EQ(S().modules[2].ack_stream_id[0] | S().modules[2].ack_stream_id[1], 0);
    EXPECT_FALSE(log.has("rptr_ack thread")) << log.dump();
    settle_gateway();
}

TEST_F(Rptr, NoAcknowledgementWithRptrAckOff) {
    configure([&](config &cf) { cf.RPTR_ACK = false; });
    DstrHeader h;
    from_gateway(dstr_header(h));
    from_gateway(dstr_voice(h.sid, 0x41, 29));
    // With the acknowledgement off the end mark does not clear the id. It stays until the next
    // header of the module overwrites it.
    EXPECT_EQ(S().modules[1].ack_stream_id[0], 0x12);
    EXPECT_EQ(S().modules[1].ack_stream_id[1], 0x34);
    EXPECT_TRUE(settle_gateway(2500).empty());
}

// --- These need the acknowledgement transmission itself (RPTR_ACK_THREAD). ---

struct AckStream {
    // One transmission as the gateway received it, put together again from single datagrams.
    Bytes header;
    std::vector<Bytes> voice;
};

// A 56-byte frame opens a stream and a 27-byte frame is added where the id matches. A voice frame
// ahead of its header is lost, as is one of any other size, so a wrong order shows up as a missing
// frame.
std::vector<AckStream> streams_of(const std::vector<Bytes> &frames) {
    std::vector<AckStream> out;
    for (const Bytes &b : frames) {
        if (b.size() == 56) {
            out.push_back({b, {}});
        } else if (b.size() == 27) {
            for (AckStream &s : out)
                if (field(s.header, DSVT_STREAMID, 2) == field(b, DSVT_STREAMID, 2)) s.voice.push_back(b);
        }
    }
    return out;
}

TEST_F(Rptr, AckStreamTellsAFreeModuleIsNotLinked) {
    configure([&](config &c) { c.DELAY_BETWEEN = 5; });
    DstrHeader h;
    from_gateway(dstr_header(h));
    from_gateway(dstr_voice(h.sid, 0x41, 29));
    auto streams = streams_of(settle_gateway(3000));
    ASSERT_EQ(streams.size(), 1u);
    const AckStream &s = streams[0];
    EXPECT_EQ(field(s.header, DSVT_RPT2, 8), "TE1ST  B");
    // The suffix marks the stream as the acknowledgement and not a relayed transmission.
    EXPECT_EQ(field(s.header, DSVT_SFX, 4), "RPTR");
    // Ten frames, numbered 0 to 9. The text lies in 1 to 8, which is why the loop below leaves out
    // the first and the last.
    ASSERT_EQ(s.voice.size(), 10u);
    const char *text = "NOT LINKED          ";
    for (int k = 1; k <= 8; ++k) {
        unsigned char t[3];
        slow_text_triple(text, k, t);
        EXPECT_EQ(field(s.voice[k], DSVT_SLOW_DATA, 3), std::string(reinterpret_cast<char *>(t), 3)) << k;
    }
}

TEST_F(Rptr, AckStreamOncePerEndMarkForTheLowerModule) {
    configure([&](config &c) { c.DELAY_BETWEEN = 5; });
    DstrHeader h;
    // B and C get headers with the same id. Here the transmission itself is counted, where the
    // earlier test looks only at the stored ids.
    for (char m : {'B', 'C'}) {
        h.module = m;
        from_gateway(dstr_header(h));
    }
    from_gateway(dstr_voice(h.sid, 0x41, 29));
    auto streams = streams_of(settle_gateway(3000));
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(field(streams[0].header, DSVT_RPT2, 8), "TE1ST  B");
}

TEST_F(Rptr, AckStreamForStreamIdZeroGoesToTheFirstIdleModule) {
    configure([&](config &c) { c.DELAY_BETWEEN = 5; });
    DstrHeader h;
    h.module = 'A';
    from_gateway(dstr_header(h));
    // An idle module holds the id zero, so this frame matches one. A is waiting for 12 34, which
    // makes B the first module that fits.
    const uint8_t zero[2] = {0, 0};
    from_gateway(dstr_voice(zero, 0x41, 29));
    auto streams = streams_of(settle_gateway(3000));
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(field(streams[0].header, DSVT_RPT2, 8), "TE1ST  B");
    // A is still waiting for the end of its own stream.
    EXPECT_EQ(S().modules[0].ack_stream_id[0], 0x12);
}

}  // namespace
