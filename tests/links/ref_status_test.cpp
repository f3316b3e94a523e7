// SPDX-License-Identifier: GPL-2.0-or-later
// Status queries of dongle users over REF, reply by reply, byte by byte.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/last_heard.h"
#include "fixture.h"
#include "frame_helpers.h"

namespace {

// The low byte comes first, so the bytes 1C C0 read as 0xC01C. Indexing is unchecked, so a caller
// must have asserted the size of the reply before reading from it.
uint16_t le16(const Bytes &b, int off) { return static_cast<uint16_t>(b[off] | b[off + 1] << 8); }
// The top byte is widened to unsigned before its shift, because a byte of 0x80 or more shifted by
// 24 would not fit a signed int.
uint32_t le32(const Bytes &b, int off) {
    return static_cast<uint32_t>(b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<uint32_t>(b[off + 3]) << 24);
}

// Each test starts with one registered REF user, whose socket does the asking, and with the clock
// held at a known second, so whole replies can be compared byte for byte.
class RefStatus : public EngineFixture {
protected:
    void SetUp() override {
        // The date reply is in local time; the test fixes the zone.
        const char *tz = std::getenv("TZ");
        // Copied before setenv, which may invalidate the pointer that getenv returned.
        saved_tz = tz ? tz : "";
        // Tells an unset TZ from an empty one, so that TearDown can put back exactly what was
        // there.
        had_tz = tz != nullptr;
        setenv("TZ", "UTC0", 1);
        tzset();
        EngineFixture::SetUp();
        struct tm t {};
        // Years count from 1900 and months from 0, so month 2 is March.
        t.tm_year = 2026 - 1900;
        t.tm_mon = 2;
        t.tm_mday = 4;
        t.tm_hour = 9;
        t.tm_min = 5;
        t.tm_sec = 7;
        // timegm reads the fields as UTC, which agrees with the zone set above, so the date reply
        // shows these same digits.
        now = timegm(&t);
        FakeClock::install(now);
        // The last tick is set to the fake present, in milliseconds, so that no tick falls due and
        // adds a keepalive to the replies.
        E().last_tick_ms = static_cast<int64_t>(now) * 1000;
        // Port 0 lets the system pick a free port, so the socket must exist before the user is
        // registered with its port.
        user = std::make_unique<Udp>("127.0.0.4", 0);
        ASSERT_TRUE(user->ok());
        add_dongle("127.0.0.4", user->port(), "N0ABC   ", dongle_kind::ref);
    }
    void TearDown() override {
        EngineFixture::TearDown();
        if (had_tz)
            setenv("TZ", saved_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // Returns one element per datagram received, so an empty vector means no answer. Anything
    // still waiting on the socket from earlier is returned too.
    std::vector<Bytes> ask(uint8_t type) {
        deliver(*user, ref_status(type), ref_port);
        return user->drain();
    }

    std::unique_ptr<Udp> user;
    time_t now = 0;
    std::string saved_tz;
    bool had_tz = false;
};

TEST_F(RefStatus, VersionAndDate) {
    // The first byte is the length of the whole reply: 4 header bytes, 4 characters and the
    // closing zero make 9.
    const Bytes version{0x09, 0xC0, 0x03, 0x00, '2', '.', '7', '8', 0x00};
    EXPECT_EQ(ask(0x03), std::vector<Bytes>{version});
    EXPECT_TRUE(log.has("Remote station N0ABC    127.0.0.4 requested version\n")) << log.dump();

    Bytes date{0x22, 0xC0, 0x08, 0x00, 0xB5, 0xAE, 0x37, 0x4D};
    // The text is padded with spaces to 25 characters; with 8 bytes before it and a zero after it
    // that makes 34, the 0x22 in the first byte.
    for (char c : std::string("2026/03/04 09:05:07      ")) date.push_back(static_cast<uint8_t>(c));
    date.push_back(0);
    EXPECT_EQ(ask(0x08), std::vector<Bytes>{date});
    EXPECT_TRUE(log.has("Remote station N0ABC    127.0.0.4 requested date\n")) << log.dump();
}

TEST_F(RefStatus, OnlyDongleUsersWithWellFormedRequestsAreAnswered) {
    set_link(0, "REF001", "127.0.0.2", ref_port, 'C', true);
    Udp linked("127.0.0.2", ref_port), stranger("127.0.0.6", 0);
    for (Udp *u : {&linked, &stranger}) {
        deliver(*u, ref_status(0x03), ref_port);
        EXPECT_TRUE(u->drain(30).empty());
    }
    // Each of these differs from 04 C0 03 00 in a single byte, so each shows that one byte is
    // checked by itself.
    for (const Bytes &b : {Bytes{0x04, 0xC0, 0x04, 0x00}, Bytes{0x04, 0xC0, 0x09, 0x00}, Bytes{0x05, 0xC0, 0x03, 0x00},
                           Bytes{0x04, 0xC1, 0x03, 0x00}, Bytes{0x04, 0xC0, 0x03, 0x01}}) {
        deliver(*user, b, ref_port);
        EXPECT_TRUE(user->drain(30).empty());
    }
    EXPECT_TRUE(log.lines().empty()) << log.dump();

    // Replies go only where the DONGLE-p user is known: not to a DONGLE-x user, not to
    // another port of the user's address, which a forged request would name.
    Udp xuser("127.0.0.5", 0), other_port("127.0.0.4", 0);
    add_dongle("127.0.0.5", xuser.port(), "N5AAA   ", dongle_kind::xrf);
    for (Udp *u : {&xuser, &other_port}) {
        // An empty last-heard list gives no reply even to a known user, but that request is still
        // logged. The empty log below is therefore what shows that these were refused.
        deliver(*u, ref_status(0x07), ref_port);
        EXPECT_TRUE(u->drain(30).empty());
    }
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    EXPECT_EQ(L().dongle_users.at(host("127.0.0.4"))->addr.port, user->port()) << "a request moves nobody";
    // The registered user is still answered, so the silence above was due to who asked.
    EXPECT_EQ(ask(0x03).size(), 1u);
}

TEST_F(RefStatus, RepliesToOneUserAreRateLimited) {
    // 39 entries fill the list reply to its full size, 10 + 24 * 39 = 946 bytes, the costliest
    // answer to a flood.
    for (int i = 0; i < 39; ++i) {
        FakeClock::advance(1);  // a second apart, so each keeps its place in the list
        update_lh(("N" + std::to_string(10 + i) + "AA   ").c_str(), "TE1ST  B");
    }
    E().last_tick_ms = static_cast<int64_t>(FakeClock::now) * 1000;
    // A flood at one instant: a small burst is answered, the rest is not, with one line for them.
    for (int i = 0; i < 100; ++i) user->send(ref_status(0x07), "127.0.0.1", ref_port);
    pump(102);
    const auto burst = user->drain();
    EXPECT_GE(burst.size(), 1u);
    EXPECT_LE(burst.size(), 8u);
    for (const Bytes &b : burst) EXPECT_EQ(b.size(), 946u);
    // A request that is turned away must not log as if it had been served.
    EXPECT_EQ(log.count("requested LH list"), static_cast<int>(burst.size()));
    EXPECT_EQ(log.lines().back(), "Remote station N0ABC    127.0.0.4 asks too often, not answered\n");

    // A client that asks now and then is always answered.
    for (int i = 0; i < 5; ++i) {
        FakeClock::advance_ms(5000);
        E().last_tick_ms = static_cast<int64_t>(FakeClock::now) * 1000;
        // Exactly one datagram: the clock and the last tick move together, so no keepalive is
        // counted as an answer.
        EXPECT_EQ(ask(0x03).size(), 1u) << i;
    }
}

TEST_F(RefStatus, LinkedRepeaters) {
    EXPECT_TRUE(ask(0x05).empty()) << "no link, no reply";
    EXPECT_TRUE(log.has("Remote station N0ABC    127.0.0.4 requested linked repeaters list\n")) << log.dump();

    set_link(1, "REF001", "127.0.0.2", ref_port, 'C', true);
    const Bytes entry_b{'B', 'R', 'E', 'F', '0', '0', '1', ' ', 'C', 0, 0, 0, 0x50, 0x04, 0x32, 0x4D, 0x9F, 0xDB, 0x0E, 0x00};
    // 0x1C is 28, the 8 header bytes plus one entry of 20.
    Bytes want{0x1C, 0xC0, 0x05, 0x01, 0x02, 0x00, 0x03, 0x00};
    want.insert(want.end(), entry_b.begin(), entry_b.end());
    EXPECT_EQ(ask(0x05), std::vector<Bytes>{want});

    // A link still waiting for its confirmation is listed like a connected one.
    set_link(2, "XRF123", "127.0.0.3", xrf_port, 'A', false);
    // Links are set in the order B, C, A, yet the entries are expected in module order.
    set_link(0, "REF002", "127.0.0.5", ref_port, 'B', true);
    const auto got = ask(0x05);
    ASSERT_EQ(got.size(), 1u);
    // Three entries: 8 + 3 * 20 = 68, with entries starting at offsets 8, 28 and 48.
    ASSERT_EQ(got[0].size(), 68u);
    EXPECT_EQ(got[0][0], 68);
    EXPECT_EQ(le16(got[0], 4), 0);
    EXPECT_EQ(field(got[0], 8, 9), "AREF002 B");
    EXPECT_EQ(Bytes(got[0].begin() + 28, got[0].begin() + 48), entry_b);
    EXPECT_EQ(field(got[0], 48, 9), "CXRF123 A");
}

TEST_F(RefStatus, UserListInPagesOf39) {
    struct Case {
        int users;
        // A full page is 8 + 39 * 20 = 788 bytes. 80 users split into 39, 39 and 2, so the last
        // page is 48 bytes and starts at position 78.
        std::vector<size_t> sizes;
        std::vector<int> positions;
    } cases[] = {{1, {28}, {0}}, {39, {788}, {0}}, {40, {788, 28}, {0, 39}}, {80, {788, 788, 48}, {0, 39, 78}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.users);
        // Seconds apart, as a client asks: no reply held back by the rate limit.
        FakeClock::advance_ms(10000);
        E().last_tick_ms = static_cast<int64_t>(FakeClock::now) * 1000;
        L().dongle_users.clear();
        // Clearing the list removed the asker as well, and only a known user is answered. It
        // counts towards the total, so the loop below starts at 1.
        add_dongle("127.0.0.4", user->port(), "N0ABC   ", dongle_kind::ref).mod = 'B';
        for (int i = 1; i < c.users; ++i) add_dongle(("127.0.3." + std::to_string(i)).c_str(), 1000, "N1XY", dongle_kind::xrf);
        const auto got = ask(0x06);
        ASSERT_EQ(got.size(), c.sizes.size());
        for (size_t p = 0; p < got.size(); ++p) {
            const Bytes &b = got[p];
            ASSERT_EQ(b.size(), c.sizes[p]);
            // The length shares its two bytes with the 0xC0 flag: 788 is 0x314, so the word reads
            // 0xC314.
            EXPECT_EQ(le16(b, 0), (0xC0 << 8) | b.size());
            EXPECT_EQ(b[2], 0x06);
            EXPECT_EQ(b[3], 0x00);
            EXPECT_EQ(le16(b, 4), c.positions[p]);
            EXPECT_EQ(le16(b, 6), c.users);
        }
        // Key order: the 127.0.0.4 user before every 127.0.3.x one.
        const Bytes want_first{'B', 'N', '0', 'A', 'B', 'C', ' ', ' ', ' ', 0, 0, 0, 0x0D, 0x4D, 0x37, 0x4D, 0x6F, 0x98, 0x04, 0x00};
        EXPECT_EQ(Bytes(got[0].begin() + 8, got[0].begin() + 28), want_first);
        if (c.users > 1) {
            const Bytes &last = got.back();
            EXPECT_EQ(last[last.size() - 20], ' ') << "mod stays a space until the user talks";
            // The call is shorter than its field, and the fifth character checks that a zero
            // follows it, not a space.
            EXPECT_EQ(field(last, static_cast<int>(last.size()) - 19, 5), std::string("N1XY") + '\0');
        }
    }
}

TEST_F(RefStatus, LastHeardListNewestFirst) {
    EXPECT_TRUE(ask(0x07).empty()) << "nobody heard, no reply";
    EXPECT_TRUE(log.has("Remote station N0ABC    127.0.0.4 requested LH list\n")) << log.dump();

    // Two more stations than a reply holds, so the oldest, N00 and N01, must be left out.
    for (int i = 0; i < 41; ++i) {
        char call[9];
        std::snprintf(call, sizeof call, "N%02dAA   ", i);
        FakeClock::install(now + i);
        update_lh(call, "TE1ST  B");
    }
    E().last_tick_ms = static_cast<int64_t>(now + 40) * 1000;  // no tick, no keepalive among the replies
    const auto got = ask(0x07);
    ASSERT_EQ(got.size(), 1u);
    const Bytes &b = got[0];
    ASSERT_EQ(b.size(), 946u);
    EXPECT_EQ(b[0], 0xB2);
    EXPECT_EQ(b[1], 0xC3);
    EXPECT_EQ(b[2], 0x07);
    EXPECT_EQ(b[3], 0x00);
    EXPECT_EQ(le16(b, 4), 39);
    // The header carries the time of the reply, which equals the newest entry's time because the
    // clock stopped there.
    EXPECT_EQ(le32(b, 6), static_cast<uint32_t>(now + 40));
    for (int k = 0; k < 39; ++k) {
        SCOPED_TRACE(k);
        const int off = 10 + 24 * k;
        char call[9];
        // Entry 0 is N40, heard at now + 40, and entry 38 is N02, heard at now + 2.
        std::snprintf(call, sizeof call, "N%02dAA   ", 40 - k);
        EXPECT_EQ(field(b, off, 8), call);
        EXPECT_EQ(field(b, off + 8, 8), "TE1ST  B");
        EXPECT_EQ(le32(b, off + 16), static_cast<uint32_t>(now + 40 - k));
        EXPECT_EQ(le32(b, off + 20), 0u);
    }

    // A short list: 10 + 24 bytes per entry.
    E().last_heard.count = 0;
    update_lh("N0ABC   ", "TE1ST  C");
    const auto one = ask(0x07);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].size(), 34u);
    EXPECT_EQ(le16(one[0], 4), 1);
}

}  // namespace
