// SPDX-License-Identifier: GPL-2.0-or-later
// resolve_host against fake DNS servers on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "fake_dns.h"
#include "resolve_host.h"

namespace {

// Runs resolve_host against FakeDns servers on loopback addresses, which the tests load with
// records or switch to a failing mode. Each test creates its own server, prepares it before the
// lookup and then inspects the Lookup: ok, error, and the known flag and text of the families. The
// parameterised suites cover full answers, failed lookups and a failure of the AAAA query alone.
// The single tests cover repeated lookups, an answer without addresses, a second server and
// cancellation.
const char *HOST = "site.dyn.example";

// Joins the families through address_text, as watch_answer does, so the tests compare the same
// text that the watch would store.
std::string text_of(const Lookup &r) { return address_text(r.ipv4, r.ipv6); }

// The records may mix both families in any order; text is the expected result, IPv4 first.
struct AnswerCase {
    const char *name;
    std::vector<std::string> records;
    const char *text;
};
void PrintTo(const AnswerCase &c, std::ostream *os) { *os << c.name; }

class ResolveAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ResolveAnswers, AddressTextInTheAnswersOrder) {
    FakeDns dns("127.0.0.2");
    ASSERT_TRUE(dns.ok());
    dns.set_answer(HOST, GetParam().records);
    const Lookup r = resolve_host(HOST, dns.server());
    EXPECT_TRUE(r.ok) << r.error;
    // A family without a record is known to have none.
    EXPECT_TRUE(r.ipv4.known);
    EXPECT_TRUE(r.ipv6.known);
    EXPECT_EQ(text_of(r), GetParam().text);
    // One lookup counts once here although it settles both families, so a repeated question would
    // show as a higher number.
    EXPECT_EQ(dns.queries(HOST), 1);
}

// In the last case the server lists IPv6 and IPv4 in turn. The text groups them by family, but
// within a family ::2 stays before ::1: the answer's order is kept, not sorted.
INSTANTIATE_TEST_SUITE_P(Cases, ResolveAnswers,
                         ::testing::Values(AnswerCase{"OneRecord", {"192.0.2.1"}, "192.0.2.1"},
                                           AnswerCase{"TwoRecords", {"192.0.2.1", "198.51.100.7"},
                                                      "192.0.2.1 198.51.100.7"},
                                           AnswerCase{"TwoRecordsSwapped", {"198.51.100.7", "192.0.2.1"},
                                                      "198.51.100.7 192.0.2.1"},
                                           AnswerCase{"OnlyAaaa", {"2001:db8::1"}, "2001:db8::1"},
                                           AnswerCase{"Ipv6InCanonicalText", {"2001:0DB8:0:0:0:0:0:00A1"}, "2001:db8::a1"},
                                           AnswerCase{"IPv4FirstThenIPv6EachInTheAnswersOrder",
                                                      {"2001:db8::2", "192.0.2.1", "2001:db8::1", "198.51.100.7"},
                                                      "192.0.2.1 198.51.100.7 2001:db8::2 2001:db8::1"}),
                         [](const ::testing::TestParamInfo<AnswerCase> &i) { return std::string(i.param.name); });

TEST(Resolve, EveryLookupAsksTheServerAgain) {
    FakeDns dns("127.0.0.2");
    dns.set_answer(HOST, {"192.0.2.1", "2001:db8::1"});
    EXPECT_EQ(text_of(resolve_host(HOST, dns.server())), "192.0.2.1 2001:db8::1");
    // Only the AAAA record changes, so a result kept from the first lookup would still show
    // 2001:db8::1.
    dns.set_answer(HOST, {"192.0.2.1", "2001:db8::2"});
    EXPECT_EQ(text_of(resolve_host(HOST, dns.server())), "192.0.2.1 2001:db8::2");
    EXPECT_EQ(dns.queries(HOST), 2);
}

struct FailureCase {
    const char *name;
    FakeDns::Mode mode;
    bool known;  // the server has records for the host
};
void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class ResolveFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ResolveFailures, FailWithAReasonAndNoAddress) {
    FakeDns dns("127.0.0.3");
    // The silent and the refusing server do hold a record, so their failure comes from the mode
    // alone. The third case answers normally but has nothing for the name.
    if (GetParam().known) dns.set_answer(HOST, {"192.0.2.1"});
    dns.set_mode(GetParam().mode);
    const Lookup r = resolve_host(HOST, dns.server());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(text_of(r), "");
    EXPECT_FALSE(r.error.empty());
    // A lower bound only, as a lookup may ask again before it gives up.
    EXPECT_GE(dns.queries(HOST), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResolveFailures,
                         ::testing::Values(FailureCase{"Silent", FakeDns::Mode::Silent, true},
                                           FailureCase{"Refusing", FakeDns::Mode::Refuse, true},
                                           FailureCase{"UnknownName", FakeDns::Mode::Answer, false}),
                         [](const ::testing::TestParamInfo<FailureCase> &i) { return std::string(i.param.name); });

TEST(Resolve, AnswerWithoutAOrAaaaRecordIsAFailure) {
    FakeDns dns("127.0.0.2");
    // An empty list is set for the name, unlike the UnknownName case, where set_answer is not
    // called at all.
    dns.set_answer(HOST, {});
    const Lookup r = resolve_host(HOST, dns.server());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(text_of(r), "");
    EXPECT_EQ(r.error, "the answer holds no A or AAAA record");
}

// The AAAA query alone refused or unanswered, while the A query answers as given.
struct OneFamilyCase {
    const char *name;
    FakeDns::Mode aaaa_mode;
    std::vector<std::string> records;
    bool ok;
    const char *ipv4_text;
    const char *error;  // of the lookup, when it failed, before the AAAA query's reason
};
void PrintTo(const OneFamilyCase &c, std::ostream *os) { *os << c.name; }

class ResolveOneFamilyFails : public ::testing::TestWithParam<OneFamilyCase> {};

TEST_P(ResolveOneFamilyFails, TheOtherFamilyStillAnswers) {
    const OneFamilyCase &c = GetParam();
    FakeDns dns("127.0.0.3");
    dns.set_answer(HOST, c.records);
    dns.set_aaaa_mode(c.aaaa_mode);
    const Lookup r = resolve_host(HOST, dns.server());
    EXPECT_EQ(r.ok, c.ok) << r.error;
    EXPECT_TRUE(r.ipv4.known);
    EXPECT_EQ(r.ipv4.text, c.ipv4_text);
    // Unknown, not empty: the watch must not take it for "no AAAA record any more".
    EXPECT_FALSE(r.ipv6.known);
    EXPECT_EQ(r.ipv6.text, "");
    EXPECT_FALSE(r.ipv6.error.empty());
    // A lookup saved by the other family carries no error of its own. A failed one puts the fixed
    // words before the AAAA query's reason, which is taken from the result so that its wording is
    // not tied down here.
    if (c.ok)
        EXPECT_EQ(r.error, "");
    else
        EXPECT_EQ(r.error, c.error + r.ipv6.error);
}

// The first two servers hold an AAAA record, so its absence from the result is due to the mode. In
// the third case the A query answers with no record and the AAAA query fails, which leaves no
// address and makes the whole lookup fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveOneFamilyFails,
    ::testing::Values(OneFamilyCase{"AaaaRefused", FakeDns::Mode::Refuse, {"192.0.2.1", "2001:db8::1"}, true,
                                    "192.0.2.1", ""},
                      OneFamilyCase{"AaaaSilent", FakeDns::Mode::Silent, {"192.0.2.1", "2001:db8::1"}, true,
                                    "192.0.2.1", ""},
                      OneFamilyCase{"AaaaRefusedAndNoARecord", FakeDns::Mode::Refuse, {"2001:db8::1"}, false, "",
                                    "no A record; AAAA query: "}),
    [](const ::testing::TestParamInfo<OneFamilyCase> &i) { return std::string(i.param.name); });

TEST(Resolve, NextServerOfTheListAnswersWhenTheFirstIsSilent) {
    FakeDns silent("127.0.0.3"), good("127.0.0.4");
    silent.set_mode(FakeDns::Mode::Silent);
    good.set_answer(HOST, {"192.0.2.9"});
    // The servers are separated by a blank and the silent one stands first, so the address can
    // come only from the second.
    const Lookup r = resolve_host(HOST, silent.server() + " " + good.server());
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(text_of(r), "192.0.2.9");
}

TEST(Resolve, CancelEndsALookupOfASilentServer) {
    FakeDns dns("127.0.0.3");
    dns.set_mode(FakeDns::Mode::Silent);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Written by the thread through the reference and read here only after join, which orders the
    // two accesses.
    Lookup r;
    std::thread t([&] { r = resolve_host(HOST, dns.server(), p[0]); });
    // Once the server has the question, the lookup is waiting.
    while (dns.queries(HOST) == 0) std::this_thread::yield();
    // The byte makes the read end readable, which is what ends the wait in resolve_host.
    ASSERT_EQ(write(p[1], "x", 1), 1);
    t.join();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "cancelled");
    // Closed only after join, since the lookup uses this descriptor until it returns.
    close(p[0]);
    close(p[1]);
}

}  // namespace
