// SPDX-License-Identifier: GPL-2.0-or-later
// A dongle user is admitted by the same checks, in the same order, over XRF and REF: each
// refusal gives the same log line and the protocol's one refusal answer.
#include <ostream>
#include <string>
#include <vector>

#include "core/access_list.h"
#include "fixture.h"
#include "frame_helpers.h"
#include "links/dongles.h"

namespace {

// How a user logs in over one protocol and what a refused one hears.
struct dongle_protocol {
    const char *name;
    Bytes (*login)(const char *call8);
    int (*port)();  // the engine's port of the protocol
    // The line the protocol writes of every login before the checks; "" for none.
    std::string (*seen)(const std::string &call, const std::string &ip);
    // The answer to a refused user (XRF has none: a refused user gets no keepalives).
    std::vector<Bytes> refused;
};

const dongle_protocol PROTOCOLS[] = {
    {"XRF", xrf_keepalive, [] { return cfg().RMT_XRF_PORT; }, [](const std::string &, const std::string &) { return std::string(); },
     {}},
    {"REF", [](const char *call8) { return ref_login(bytes_of(call8, 8)); }, [] { return cfg().RMT_REF_PORT; },
     [](const std::string &call, const std::string &ip) {
         return "Inbound DONGLE-p CALL=" + call + ", ip=" + ip + ", DV=DV019999\n";
     },
     {ref_login_reply("FAIL")}},
};

void PrintTo(const dongle_protocol &p, std::ostream *os) { *os << p.name; }

class DongleAdmission : public EngineFixture, public ::testing::WithParamInterface<dongle_protocol> {};

TEST_P(DongleAdmission, EveryRefusalIsTheSameOverEitherProtocol) {
    const dongle_protocol &p = GetParam();
    struct Case {
        const char *name;
        const char *call;
        const char *access;  // the access list's text
        int max_dongles;
        int others;  // users already connected
        bool only_admin, forbidden;
        std::string line;
    };
    const Case cases[] = {
        {"lower case callsign", "n0abc   ", "", 5, 0, false, false,
         "Invalid dongle callsign: CALL=n0abc   ,ip=127.0.0.4\n"},
        {"the site's own callsign", "TE1ST   ", "", 5, 0, false, false,
         "Invalid dongle callsign: CALL=TE1ST   ,ip=127.0.0.4\n"},
        {"callsign denied", "N0BAD   ", "deny N0BAD\n", 5, 0, false, false,
         "Dongle CALL=N0BAD   ,ip=127.0.0.4 denied by the access list\n"},
        {"address denied", "N0ABC   ", "deny 127.0.0.4\n", 5, 0, false, false,
         "Dongle CALL=N0ABC   ,ip=127.0.0.4 denied by the access list\n"},
        {"not an administrator", "N0ABC   ", "", 5, 0, true, false, "Incoming call [N0ABC   ] from 127.0.0.4 not an ADMIN\n"},
        {"limit reached", "N0ABC   ", "", 2, 2, false, false,
         "CALL=N0ABC   ,ip=127.0.0.4 new dongle connection over the MAX_DONGLES limit of 2\n"},
        {"no places", "N0ABC   ", "", 0, 0, false, false,
         "CALL=N0ABC   ,ip=127.0.0.4 new dongle connection over the MAX_DONGLES limit of 0\n"},
        {"dongles forbidden", "N0ABC   ", "", 5, 0, false, true,
         "CALL=N0ABC   ,ip=127.0.0.4 new dongle connection over the limit of 0 while dongle connections are "
         "disallowed\n"},
        // Who the user is decides before how busy the site is.
        {"bad callsign on a full site", "n0abc   ", "", 1, 1, false, false,
         "Invalid dongle callsign: CALL=n0abc   ,ip=127.0.0.4\n"},
        {"denied and not an administrator", "N0BAD   ", "deny N0BAD\n", 5, 0, true, false,
         "Dongle CALL=N0BAD   ,ip=127.0.0.4 denied by the access list\n"},
        {"not an administrator on a full site", "N0ABC   ", "", 1, 1, true, false,
         "Incoming call [N0ABC   ] from 127.0.0.4 not an ADMIN\n"},
    };
    Udp dongle("127.0.0.4", 0);
    ASSERT_TRUE(dongle.ok());
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(p.name) + ": " + c.name);
        L().dongle_users.clear();
        E().log_limits.clear();  // each case is this sender's first refusal, not a repeat
        access_fault fault;
        ASSERT_TRUE(access_parse(c.access, E().access, fault));
        configure([&](config &cf) {
            cf.MAX_DONGLES = c.max_dongles;
            cf.ONLY_ADMIN_LOGIN = c.only_admin;
            cf.admin.clear();
        });
        dongles_allow(!c.forbidden);
        for (int i = 0; i < c.others; ++i)
            add_dongle(("127.0.1." + std::to_string(i)).c_str(), 1000, "N7AAA   ", i % 2 ? dongle_kind::ref : dongle_kind::xrf);
        log.clear();
        deliver(dongle, p.login(c.call), p.port());

        std::vector<std::string> want;
        const std::string seen = p.seen(c.call, "127.0.0.4");
        if (!seen.empty()) want.push_back(seen);
        want.push_back(c.line);
        EXPECT_EQ(log.lines(), want);
        EXPECT_EQ(dongle.drain(30), p.refused);
        EXPECT_EQ(L().dongle_users.count(host("127.0.0.4")), 0u);
        EXPECT_EQ(L().dongle_users.size(), static_cast<size_t>(c.others));
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, DongleAdmission, ::testing::ValuesIn(PROTOCOLS),
                         [](const ::testing::TestParamInfo<dongle_protocol> &i) { return std::string(i.param.name); });

}  // namespace
