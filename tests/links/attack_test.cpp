// SPDX-License-Identifier: GPL-2.0-or-later
// The engine tried from outside as an attacker would: strangers, other ports of a peer's
// address, forged requests, floods and stolen stream ids. What an attacker gets is what
// these tests assert: datagrams and bytes back, files written, log lines, streams cut.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/last_heard.h"
#include "core/net.h"
#include "links/streams.h"
#include "fixture.h"
#include "frame_helpers.h"
#include "local_side.h"
#include "loop.h"

namespace {

// A REF-framed stream frame as a peer sends it.
Bytes ref_sent(const Bytes &dsvt) {
    // Sized once and copied into: GCC 12 warns falsely on inserting after a two-byte start.
    Bytes b(dsvt.size() + 2);
    b[0] = static_cast<uint8_t>(dsvt.size() + 2);
    b[1] = 0x80;
    std::copy(dsvt.begin(), dsvt.end(), b.begin() + 2);
    return b;
}

// A DSVT header naming the local repeater's module, CQ, that every check would let pass.
Bytes dsvt_header(uint8_t sid0, uint8_t sid1, char module) {
    Bytes h = dsvt_frame(DSVT_HEADER_LEN, FRAME_TYPE_HEADER, sid0, sid1, 0x80);
    std::memcpy(&h[DSVT_RPT2], "TE1ST   ", 8);
    h[DSVT_RPT2 + 7] = static_cast<uint8_t>(module);
    std::memcpy(&h[DSVT_RPT1], "TE1ST  G", 8);
    std::memcpy(&h[DSVT_UR], "CQCQCQ  ", 8);
    std::memcpy(&h[DSVT_MY], "N9EVL   ", 8);
    header_crc(h.data());
    return h;
}

Bytes dsvt_voice(uint8_t sid0, uint8_t sid1, uint8_t seq) { return dsvt_frame(DSVT_VOICE_LEN, FRAME_TYPE_VOICE, sid0, sid1, seq); }

bool exists(const std::string &path) { return std::ifstream(path).good(); }

// Module A linked over XRF, module B over REF, a DONGLE-p and a DONGLE-x user, 39 stations
// heard, and a local stream on the air of module A going out to its link. The link ports are
// open on ::1 too, where the machine has it, for strangers over IPv6. Bound to the wildcard
// (the parameter), the engine is dialled at 127.0.0.9, an address it would not pick itself.
class Attack : public EngineFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        wildcard = GetParam();
        const bool v6 = Udp("::1", 0).ok();
        if (v6 || wildcard) {
            configure([&](config &c) {
                if (v6) c.MY_TALVEX_IP6 = config_address(wildcard ? "::" : "::1");
                if (wildcard) c.MY_TALVEX_IP = config_address("0.0.0.0");
            });
            close_sockets();
            ASSERT_TRUE(open_sockets()) << log.dump();
            log.clear();
        }
        if (wildcard) {
            // The linked systems send from the engine's ports at addresses of their own, as
            // from hosts of their own: on one machine the sockets must share those ports.
            const int one = 1;
            for (int s : {link_sock(link_proto::xrf, 0), link_sock(link_proto::ref, 0), link_sock(link_proto::xrf, 1),
                          link_sock(link_proto::ref, 1)}) {
                if (s < 0) continue;
                ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
            }
        }
        FakeClock::install(1000000);
        Engine &e = E();
        configure([&](config &c) { std::snprintf(c.STATUS_JSON, sizeof c.STATUS_JSON, "%s/status.json", tmpdir.c_str()); });
        e.gwy_list["XRF123  "] = gateway_at("127.0.0.2", xrf_port);
        e.gwy_list["REF001  "] = gateway_at("127.0.0.3", ref_port);
        xrf_link = std::make_unique<Udp>("127.0.0.2", xrf_port, wildcard);
        ref_link = std::make_unique<Udp>("127.0.0.3", ref_port, wildcard);
        p_user = std::make_unique<Udp>("127.0.0.4", 0);
        x_user = std::make_unique<Udp>("127.0.0.5", 0);
        gateway = std::make_unique<Udp>("127.0.0.1", g2_port);
        for (Udp *u : peers()) ASSERT_TRUE(u->ok());
        set_link(0, "XRF123", "127.0.0.2", xrf_port, 'C', true);
        set_link(1, "REF001", "127.0.0.3", ref_port, 'C', true);
        // The users reach us at the address they dial.
        add_dongle("127.0.0.4", p_user->port(), "N4PPP   ", dongle_kind::ref).local_addr = host(engine4());
        add_dongle("127.0.0.5", x_user->port(), "N5XXX   ", dongle_kind::xrf).local_addr = host(engine4());
        for (int i = 0; i < 39; ++i) {
            FakeClock::advance(1);
            update_lh(("N" + std::to_string(10 + i) + "HRD   ").substr(0, 8).c_str(), "TE1ST  A");
        }
        e.last_tick_ms = static_cast<int64_t>(FakeClock::now) * 1000;  // no tick, no keepalive among what the peers receive

        DstrHeader h;
        h.sid[0] = LOCAL_SID[0];
        h.sid[1] = LOCAL_SID[1];
        h.module = 'A';
        gateway->send(dstr_header(h), engine4(), rptr_port);
        pump(2);
        ASSERT_EQ(L().modules[0].link.out_stream_id[0], LOCAL_SID[0]);
        for (Udp *u : peers()) u->drain(30);
    }

    // Serves what reaches the engine's sockets until they stay quiet for a moment.
    void serve() {
        Engine &e = E();
        pollfd p[] = {{link_sock(link_proto::xrf, 0), POLLIN, 0}, {link_sock(link_proto::ref, 0), POLLIN, 0},
                      {link_sock(link_proto::dcs, 0), POLLIN, 0}, {e.rptr_sock, POLLIN, 0},
                      {link_sock(link_proto::xrf, 1), POLLIN, 0}, {link_sock(link_proto::ref, 1), POLLIN, 0},
                      {link_sock(link_proto::dcs, 1), POLLIN, 0}};
        while (poll(p, 7, 30) > 0) loop_pass(0);
    }

    std::vector<Udp *> peers() { return {xrf_link.get(), ref_link.get(), p_user.get(), x_user.get(), gateway.get()}; }

    // The local stream still reaches its link: nobody has cut it short.
    bool local_stream_goes_on() {
        gateway->send(dstr_voice(LOCAL_SID, ++local_seq % 20), engine4(), rptr_port);
        serve();
        const Bytes got = xrf_link->recv();
        p_user->drain(20);  // the dongle users hear the local stream as well
        x_user->drain(20);
        return got.size() == DSVT_VOICE_LEN && got[DSVT_STREAMID] == LOCAL_SID[0];
    }

    // The engine's IPv4 address the peers dial.
    const char *engine4() const { return wildcard ? "127.0.0.9" : "127.0.0.1"; }

    // Reads what reaches u until it stays quiet for quiet_ms: the bytes, each datagram's
    // sender checked against the address and port u dialled.
    size_t bytes_back(Udp &u, const char *dialled, int port, int quiet_ms) {
        peer_addr at;
        EXPECT_TRUE(peer_parse(dialled, port, at));
        size_t n = 0;
        for (Bytes b = u.recv(quiet_ms); !b.empty(); b = u.recv(quiet_ms)) {
            n += b.size();
            EXPECT_EQ(peer_text(u.last_peer), peer_text(at)) << "an answer from an address not dialled";
        }
        return n;
    }

    static constexpr uint8_t LOCAL_SID[2] = {0x51, 0x52};
    bool wildcard = false;
    int local_seq = 0;
    std::unique_ptr<Udp> xrf_link, ref_link, p_user, x_user, gateway;
};

// What a peer is as the link table and the dongle list show it, with the address of ours it
// hears us from.
std::string picture() {
    std::string s;
    for (const link_record &r : all_links()) {
        s += std::string(r.remote_call) + "|" + peer_text(r.remote_addr) + "<" + peer_host(r.local_addr) + "|" +
             proto_name(r.proto) + r.local_module + r.remote_module + std::to_string(r.connected) + "|" +
             std::to_string(r.out_stream_id[0]) + "," + std::to_string(r.out_stream_id[1]) + "\n";
    }
    for (const auto &kv : L().dongle_users) {
        const dongle_user &in = *kv.second;
        s += std::string(kv.first.text) + "|" + in.call + "|" + kind_letter(in.kind) + ":" + std::to_string(in.addr.port) +
             "<" + peer_host(in.local_addr) + "\n";
    }
    return s;
}

TEST_P(Attack, NobodyGetsMoreThanHeSends) {
    enum Sender { STRANGER, XRF_LINK, XRF_LINK_OTHER_PORT, REF_LINK_OTHER_PORT, P_USER, P_USER_OTHER_PORT, X_USER };
    enum Port { XRF, REF };
    struct Case {
        const char *name;
        Sender from;
        Port to;
        std::vector<Bytes> datagrams;  // sent in turn, `times` over
        int times;
        size_t max_bytes_back;  // to the sender, all told
        int max_log_lines;
    };
    const Bytes lh = ref_status(0x07);
    const Case cases[] = {
        {"REF disconnects from a stranger", STRANGER, REF, {REF_DISCONNECT_REQ}, 200, 0, 0},
        {"REF disconnect from the REF link's address, another port", REF_LINK_OTHER_PORT, REF, {REF_DISCONNECT_REQ},
         200, 0, 0},
        {"XRF unlink from the XRF link's address, another port", XRF_LINK_OTHER_PORT, XRF,
         {xrf_request("XRF123  ", 'C', ' ')}, 200, 0, 0},
        {"XRF NAK from the XRF link's address, another port", XRF_LINK_OTHER_PORT, XRF,
         {xrf_reply("XRF123  ", 'A', 'C', "NAK")}, 200, 0, 0},
        {"XRF keepalives from the XRF link's address, another port", XRF_LINK_OTHER_PORT, XRF,
         {xrf_keepalive("N0ABC   ")}, 200, 0, 0},
        {"REF login from the REF link's address, another port", REF_LINK_OTHER_PORT, REF,
         {ref_login(bytes_of("N0ABC   "))}, 200, 0, 0},
        {"the XRF link renaming itself", XRF_LINK, XRF, {xrf_request("XRF666  ", 'C', 'A')}, 200, 0, 1},
        // Bound to the wildcard, at an address of ours the link was not made from: it stays
        // where it was made.
        {"keepalives of the XRF link", XRF_LINK, XRF, {xrf_keepalive("XRF123  ")}, 200, 0, 0},
        {"status requests from a stranger", STRANGER, REF, {lh}, 200, 0, 0},
        {"status requests from another port of a DONGLE-p user", P_USER_OTHER_PORT, REF, {lh}, 200, 0, 0},
        {"status requests from a DONGLE-x user", X_USER, REF, {lh}, 200, 0, 0},
        {"status requests flooding from a DONGLE-p user", P_USER, REF, {lh}, 200, 8 * 946, 9},
        {"REF logins with an invalid callsign from a stranger", STRANGER, REF, {ref_login(bytes_of("n0abc   "))}, 200,
         200 * 8, 2},
        {"REF connects from a stranger: echoed, never more", STRANGER, REF, {REF_CONNECT_REQ}, 200, 200 * 5, 0},
        {"XRF keepalives with a listed callsign from a stranger", STRANGER, XRF, {xrf_keepalive("REF001  ")}, 200, 0, 3},
        {"XRF link requests with a listed callsign from a stranger", STRANGER, XRF,
         {xrf_request("REF001  ", 'A', 'A')}, 200, 0, 1},
        {"a DONGLE-x user's voice under the local stream's id", X_USER, XRF,
         {dsvt_voice(LOCAL_SID[0], LOCAL_SID[1], 0x01)}, 20, 0, 0},
        {"a DONGLE-p user's last frame under the local stream's id", P_USER, REF,
         {ref_sent(dsvt_voice(LOCAL_SID[0], LOCAL_SID[1], 0x41))}, 1, 0, 0},
        {"a DONGLE-x user's header and last frame under the local stream's id", X_USER, XRF,
         {dsvt_header(LOCAL_SID[0], LOCAL_SID[1], 'A'), dsvt_voice(LOCAL_SID[0], LOCAL_SID[1], 0x41)}, 1, 0, 0},
        {"the XRF link's voice without a header", XRF_LINK, XRF, {dsvt_voice(0x77, 0x78, 0x01)}, 20, 0, 0},
        {"the REF link's voice from another port", REF_LINK_OTHER_PORT, REF,
         {ref_sent(dsvt_header(0x79, 0x7A, 'B')), ref_sent(dsvt_voice(0x79, 0x7A, 0x01))}, 5, 0, 0},
    };
    Udp stranger("127.0.0.6", 0), xrf_other("127.0.0.2", 0), ref_other("127.0.0.3", 0), p_other("127.0.0.4", 0);
    Udp stranger6("::1", 0);
    Udp *senders[] = {&stranger, xrf_link.get(), &xrf_other, &ref_other, p_user.get(), &p_other, x_user.get()};
    Engine &e = E();
    const std::string before = picture();
    // A stranger's cases once over IPv4 and, where the engine has it, once more over IPv6.
    std::vector<std::pair<const Case *, bool>> runs;
    for (const Case &c : cases) {
        runs.emplace_back(&c, false);
        if (c.from == STRANGER && link_sock(link_proto::xrf, 1) >= 0) runs.emplace_back(&c, true);
    }
    for (const auto &run : runs) {
        const Case &c = *run.first;
        const bool v6 = run.second;
        SCOPED_TRACE(std::string(c.name) + (v6 ? " over IPv6" : ""));
        e.log_limits.clear();  // every case is its sender's first
        L().dongle_users.at(host("127.0.0.4"))->status_due_ms = 0;
        std::remove(cfg().STATUS_FILE);
        std::remove(cfg().STATUS_JSON);
        log.clear();
        Udp &from = v6 ? stranger6 : *senders[c.from];
        const int port = c.to == XRF ? xrf_port : ref_port;
        size_t sent = 0;
        const char *dialled = v6 ? "::1" : engine4();
        for (int i = 0; i < c.times; ++i) {
            for (const Bytes &d : c.datagrams) from.send(d, dialled, port);
            sent += c.datagrams.size();
            if (sent >= 50 || i + 1 == c.times) {
                serve();
                sent = 0;
            }
        }

        EXPECT_LE(bytes_back(from, dialled, port, 50), c.max_bytes_back);
        for (Udp *u : peers()) {
            if (u == &from) continue;
            const auto got = u->drain(10);
            EXPECT_TRUE(got.empty()) << "a peer got " << got.size() << " datagrams, the first of " << got[0].size()
                                     << " bytes, port " << u->port();
        }
        EXPECT_EQ(picture(), before);
        EXPECT_LE(static_cast<int>(log.lines().size()), c.max_log_lines) << log.dump();
        EXPECT_FALSE(exists(cfg().STATUS_FILE)) << "status file written";
        EXPECT_FALSE(exists(cfg().STATUS_JSON)) << "status JSON written";
        EXPECT_TRUE(local_stream_goes_on());
    }
}

// A stream is its first sender's: whoever else uses its id is not heard until it is over,
// by its last frame or by silence. The local repeater's own stream always wins its id.
TEST_P(Attack, StreamsBelongToTheirSender) {
    const uint8_t X0 = 0x61, X1 = 0x62;
    enum Heard { YES, NO, UNSEEN };  // whether the local gateway gets the frame
    struct Step {
        const char *what;
        Udp *from;
        int port;
        Bytes datagram;
        int seconds_before;  // quiet seconds, ticks included, before the frame
        Heard heard;
    };
    const Bytes local_header = [&] {
        DstrHeader h;
        h.sid[0] = X0;
        h.sid[1] = X1;
        h.module = 'C';
        return dstr_header(h);
    }();
    const Step steps[] = {
        {"a dongle user starts a stream", x_user.get(), xrf_port, dsvt_header(X0, X1, 'B'), 0, YES},
        {"a link's header under its id", xrf_link.get(), xrf_port, dsvt_header(X0, X1, 'B'), 0, NO},
        {"a link's voice under its id", xrf_link.get(), xrf_port, dsvt_voice(X0, X1, 0x01), 0, NO},
        {"the user's voice", x_user.get(), xrf_port, dsvt_voice(X0, X1, 0x01), 0, YES},
        {"another user's last frame", p_user.get(), ref_port, ref_sent(dsvt_voice(X0, X1, 0x42)), 0, NO},
        {"the user's voice after it", x_user.get(), xrf_port, dsvt_voice(X0, X1, 0x02), 0, YES},
        {"the user's last frame", x_user.get(), xrf_port, dsvt_voice(X0, X1, 0x43), 0, YES},
        {"the user's voice once it is over", x_user.get(), xrf_port, dsvt_voice(X0, X1, 0x04), 0, NO},
        {"the link starts a stream under the id", xrf_link.get(), xrf_port, dsvt_header(X0, X1, 'B'), 0, YES},
        {"the link's voice", xrf_link.get(), xrf_port, dsvt_voice(X0, X1, 0x01), 0, YES},
        {"the link's voice after its frames stopped: talvex ended the stream", xrf_link.get(), xrf_port,
         dsvt_voice(X0, X1, 0x02), 1, NO},
        {"the link's voice after silence", xrf_link.get(), xrf_port, dsvt_voice(X0, X1, 0x03), STREAM_SILENCE + 2, NO},
        {"the user takes the id again", x_user.get(), xrf_port, dsvt_header(X0, X1, 'B'), 0, YES},
        {"the local repeater's stream under the id", gateway.get(), rptr_port, local_header, 0, UNSEEN},
        {"the user's voice then", x_user.get(), xrf_port, dsvt_voice(X0, X1, 0x01), 0, NO},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.what);
        for (int i = 0; i < st.seconds_before; ++i) {
            FakeClock::advance(1);
            loop_pass(0);  // the tick
        }
        gateway->drain(5);  // what talvex itself ended meanwhile
        st.from->send(st.datagram, engine4(), st.port);
        serve();
        const auto got = gateway->drain(20);
        if (st.heard != UNSEEN) {
            EXPECT_EQ(got.size(), st.heard == YES ? 1u : 0u);
        }
        for (Udp *u : peers()) u->drain(5);
    }

    // The local stream stopped without its last frame and is over by now: its id is free
    // again, and it feeds its link no more.
    x_user->send(dsvt_header(LOCAL_SID[0], LOCAL_SID[1], 'C'), engine4(), xrf_port);
    x_user->send(dsvt_voice(LOCAL_SID[0], LOCAL_SID[1], 0x01), engine4(), xrf_port);
    serve();
    EXPECT_EQ(gateway->drain(20).size(), 2u);
    EXPECT_TRUE(xrf_link->drain(20).empty());
    for (Udp *u : peers()) u->drain(5);

    // However many streams a user starts, another sender's stream stays its sender's.
    xrf_link->send(dsvt_header(0x71, 0x72, 'B'), engine4(), xrf_port);
    for (int i = 0; i < 2 * STREAMS_MAX; ++i)
        x_user->send(dsvt_header(0x80, static_cast<uint8_t>(i), 'B'), engine4(), xrf_port);
    serve();
    for (Udp *u : peers()) u->drain(5);
    xrf_link->send(dsvt_voice(0x71, 0x72, 0x01), engine4(), xrf_port);
    serve();
    EXPECT_EQ(gateway->drain(20).size(), 1u);
}

// Random datagrams of every kind and length from senders that are no peer (strangers,
// other ports of the peers' addresses) leave everything as it was, write nothing and never
// get more bytes back than they sent.
TEST_P(Attack, RandomDatagramsFromNonPeersChangeNothing) {
    Engine &e = E();
    set_link(2, "XRF456", "127.0.0.7", xrf_port, 'A', true);  // no module free to link into
    e.gwy_list["XRF456  "] = gateway_at("127.0.0.7", xrf_port);
    const std::string before = picture();
    std::remove(cfg().STATUS_FILE);
    std::remove(cfg().STATUS_JSON);
    log.clear();

    // Another port of a dongle user's address is that user, as NAT routers change ports.
    Udp stranger("127.0.0.6", 0), xrf_other("127.0.0.2", 0), ref_other("127.0.0.3", 0), stranger6("::1", 0);
    Udp *senders[] = {&stranger, &xrf_other, &ref_other, &stranger6};
    const char *engine_at[] = {engine4(), engine4(), engine4(), "::1"};
    const int SENDERS = link_sock(link_proto::xrf, 1) >= 0 ? 4 : 3;
    // Callsigns that mean something but can register nobody: listed systems, the site, no
    // callsign form.
    const char *calls[] = {"XRF123  ", "REF001  ", "XRF456  ", "TE1ST   ", "n0abc   ", "        ", "N0\x01\xff    "};
    const size_t lengths[] = {3, 4, 5, 8, 9, 11, 14, 24, 27, 28, 29, 32, 56, 58, 0, 1, 2, 57, 100, 140};
    std::mt19937 rng(18);
    size_t bytes_in[4] = {}, bytes_out[4] = {};
    for (int batch = 0; batch < 40; ++batch) {
        for (int i = 0; i < 40; ++i) {
            const int who = static_cast<int>(rng() % SENDERS);
            const size_t len = lengths[rng() % (sizeof lengths / sizeof lengths[0])];
            Bytes d(len);
            for (auto &x : d) x = static_cast<uint8_t>(rng());
            const char *call = calls[rng() % (sizeof calls / sizeof calls[0])];
            const int shape = static_cast<int>(rng() % 6);
            if (shape == 0 && len >= 8) std::memcpy(d.data(), call, 8);  // XRF control
            if (shape == 0 && len >= 11) {
                d[8] = "ABC "[rng() % 4];
                d[9] = "ABC "[rng() % 4];
            }
            if (shape == 0 && len == 14) std::memcpy(d.data() + 10, rng() % 2 ? "ACK" : "NAK", 3);
            if (shape == 1 && len >= 4) {  // REF control and status
                d[0] = static_cast<uint8_t>(len);
                d[1] = rng() % 2 ? 0xC0 : 0x00;
                if (len == 4) d = ref_status(static_cast<uint8_t>(3 + rng() % 6));
                if (len == 5) d = rng() % 2 ? REF_DISCONNECT_REQ : REF_CONNECT_REQ;
                if (len == 8) d = ref_login_reply(rng() % 2 ? "OKRW" : "FAIL");
                if (len == 28) d = ref_login(Bytes(call, call + 8));
            }
            if (shape == 2 && (len == 27 || len == 56)) {  // XRF stream frames
                d = len == 56 ? dsvt_header(static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), "ABC"[rng() % 3])
                              : dsvt_voice(LOCAL_SID[0], LOCAL_SID[1], static_cast<uint8_t>(rng() % 2 ? 0x41 : 0x01));
            }
            if (shape == 3 && (len == 29 || len == 58)) {  // REF stream frames
                d = ref_sent(len == 58 ? dsvt_header(static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), 'B')
                                       : dsvt_voice(LOCAL_SID[0], LOCAL_SID[1], 0x41));
            }
            if (shape == 4 && len == 3) d = REF_KEEPALIVE;
            const int ports[] = {xrf_port, ref_port, dcs_port};
            senders[who]->send(d, engine_at[who], ports[rng() % 3]);
            bytes_in[who] += d.size();
        }
        serve();
        for (int who = 0; who < SENDERS; ++who)
            for (Bytes b = senders[who]->recv(5); !b.empty(); b = senders[who]->recv(5)) {
                bytes_out[who] += b.size();
                EXPECT_EQ(peer_host(senders[who]->last_peer), engine_at[who]) << "an answer from an address not dialled";
            }
        for (Udp *u : peers())
            EXPECT_TRUE(u->drain(1).empty()) << "a peer got something";
        EXPECT_TRUE(local_stream_goes_on());
    }

    EXPECT_EQ(picture(), before);
    for (int who = 0; who < SENDERS; ++who) EXPECT_LE(bytes_out[who], bytes_in[who]) << who;
    EXPECT_FALSE(exists(cfg().STATUS_FILE));
    EXPECT_FALSE(exists(cfg().STATUS_JSON));
    // At most one line per sender and kind of refusal; the rest are counted, not written.
    EXPECT_LE(log.lines().size(), SENDERS * 10u) << log.dump();
    EXPECT_GT(bytes_in[SENDERS - 1], 0u) << "every sender took part";
}

INSTANTIATE_TEST_SUITE_P(Sockets, Attack, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Wildcard" : "Bound"; });

}  // namespace
