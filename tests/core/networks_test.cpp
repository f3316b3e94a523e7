// SPDX-License-Identifier: GPL-2.0-or-later
// Who a sender is, as the Internet hands out addresses: a link-local address only with its
// interface, and an IPv6 /64 as one network, which gets no more dongle slots and no more
// log lines than a single IPv4 address would.
#include <net/if.h>

#include <string>

#include "core/log_limit.h"
#include "links/dongles.h"
#include "fixture.h"

namespace {

peer_addr addr(const char *text, int port = 0) {
    peer_addr p;
    EXPECT_TRUE(peer_parse(text, port, p)) << text;
    return p;
}

// What the gateway list and the configuration may name, and how each address is shown.
TEST(PeerText, ALinkLocalAddressKeepsItsInterface) {
    const std::string lo_index = std::to_string(if_nametoindex("lo"));
    struct Case {
        std::string text;
        const char *shown;  // nullptr: refused
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"FD00:7A1:0::11", "fd00:7a1::11"},
        {"::ffff:127.0.0.2", "127.0.0.2"},
        {"fe80::1%lo", "fe80::1%lo"},
        {"fe80::1%" + lo_index, "fe80::1%lo"},  // by index, shown by name
        {"fe80::1", "fe80::1"},                 // as before: the kernel's interface
        {"fe80::1%", nullptr},
        {"fe80::1%no-such-if0", nullptr},
        {"fe80::1%0", nullptr},
        {"fe80::1%lo%lo", nullptr},
        {"fd00::1%lo", nullptr},  // only a link-local address lives on one interface
        {"127.0.0.1%lo", nullptr},
        {"%lo", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        peer_addr p;
        EXPECT_EQ(peer_parse(c.text.c_str(), 30001, p), c.shown != nullptr);
        if (!c.shown) continue;
        EXPECT_EQ(peer_host(p), c.shown);
        // What a socket call hands back is the same peer.
        socket_address sa;
        const socklen_t len = peer_sockaddr(p, sa);
        peer_addr back;
        ASSERT_TRUE(peer_from_sockaddr(&sa.sa, len, back));
        EXPECT_TRUE(same_peer(back, p));
    }
    EXPECT_EQ(peer_text(addr("fe80::1%lo", 30001)), "[fe80::1%lo]:30001");
    // The same address on another interface, or on none named, is another host.
    EXPECT_FALSE(same_host(addr("fe80::1%lo"), addr("fe80::1")));
}

// One network: an IPv6 /64 on one interface; an IPv4 address alone.
TEST(PeerText, NetworksOfAddresses) {
    struct Case {
        const char *a, *b;
        bool one_network;
    };
    const Case cases[] = {
        {"fd00:7a1:5::1", "fd00:7a1:5::ffff:1", true},
        {"fd00:7a1:5::1", "fd00:7a1:5:1::1", false},
        {"2001:db8:1:2:a:b:c:d", "2001:db8:1:2::", true},
        {"fe80::1%lo", "fe80::2%lo", true},
        {"fe80::1%lo", "fe80::1", false},
        {"192.0.2.1", "192.0.2.2", false},
        {"192.0.2.1", "192.0.2.1", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b);
        EXPECT_EQ(network_of(addr(c.a, 1)) == network_of(addr(c.b, 2)), c.one_network);
    }
}

class Networks : public EngineFixture {};

// MAX_DONGLES_PER_PREFIX users of a /64, then only users of other networks; IPv4 counts
// each address; MAX_DONGLES still bounds them all.
TEST_F(Networks, DongleUsersOfOneIpv6NetworkShareItsSlots) {
    configure([](config &c) {
        c.MAX_DONGLES = 6;
        c.MAX_DONGLES_PER_PREFIX = 2;
    });
    struct Step {
        const char *user;  // the address of a user who asks
        bool refused;
    };
    const Step steps[] = {
        {"fd00:7a1:5::1", false},
        {"fd00:7a1:5::2", false},
        {"fd00:7a1:5::3", true},
        {"fd00:7a1:5:1::1", false},  // another /64
        {"192.0.2.1", false},
        {"192.0.2.2", false},
        {"fd00:7a1:5::4", true},
        {"192.0.2.3", false},
        {"fd00:7a1:6::1", true},  // six users: MAX_DONGLES
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.user);
        EXPECT_EQ(dongles_full(addr(s.user, 40000)), s.refused);
        if (!s.refused) add_dongle(s.user, 40000, "N0ABC   ", dongle_kind::xrf);
    }
}

// A user refused for want of room is told which limit it met: the number it names is that
// limit's, not the count of users of another one.
TEST_F(Networks, ARefusedUserIsToldWhichLimitItMet) {
    struct Case {
        const char *what;
        int max, per_prefix;
        bool allowed;
        std::vector<const char *> users;  // admitted first
        const char *sender;
        const char *why;
    };
    const Case cases[] = {
        {"every slot taken", 2, 4, true, {"192.0.2.1", "fd00:7a1:5::1"}, "fd00:7a1:6::1",
         "over the MAX_DONGLES limit of 2"},
        {"the /64's slots taken, others free", 6, 2, true, {"fd00:7a1:5::1", "fd00:7a1:5::2", "192.0.2.1"},
         "fd00:7a1:5::3", "over the MAX_DONGLES_PER_PREFIX limit of 2 users from one /64"},
        {"dongle connections disallowed", 6, 2, false, {}, "192.0.2.1",
         "over the limit of 0 while dongle connections are disallowed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        L().dongle_users.clear();
        configure([&](config &cf) {
            cf.MAX_DONGLES = c.max;
            cf.MAX_DONGLES_PER_PREFIX = c.per_prefix;
        });
        L().dongles_allowed = c.allowed;
        for (const char *u : c.users) add_dongle(u, 40000, "N0ABC   ", dongle_kind::xrf);
        dongle_refusal why;
        ASSERT_TRUE(dongle_no_room(addr(c.sender, 40000), &why));
        EXPECT_STREQ(why.text, c.why);
    }
}

// A refusal's log line is written once a minute per network and kind: another address of
// the same /64 is the same sender.
TEST_F(Networks, RateLimitedLinesKeyIpv6SendersByTheirNetwork) {
    FakeClock::install(1000000);
    const char *senders[] = {"fd00:7a1:5::1", "fd00:7a1:5::2", "fd00:7a1:5:0:ffff:ffff:ffff:ffff",
                             "fd00:7a1:5:1::1", "192.0.2.1", "192.0.2.2"};
    for (const char *s : senders) log_line_limited(addr(s, 40000), "refused %s\n", s);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"refused fd00:7a1:5::1\n", "refused fd00:7a1:5:1::1\n",
                                                     "refused 192.0.2.1\n", "refused 192.0.2.2\n"}));
    log.clear();
    FakeClock::advance(LOG_LIMIT_SECONDS);
    log_limit_sweep();
    EXPECT_EQ(log.lines(), std::vector<std::string>{"refused fd00:7a1:5:0:ffff:ffff:ffff:ffff (repeated 2 times)\n"});
}

}  // namespace
