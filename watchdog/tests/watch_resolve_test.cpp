// resolve_host against fake DNS servers on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "fake_dns.h"
#include "resolve_host.h"

namespace {

const char *HOST = "site.dyn.example";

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
    EXPECT_EQ(r.text, GetParam().text);
    EXPECT_EQ(dns.queries(HOST), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResolveAnswers,
                         ::testing::Values(AnswerCase{"OneRecord", {"192.0.2.1"}, "192.0.2.1"},
                                           AnswerCase{"TwoRecords", {"192.0.2.1", "198.51.100.7"},
                                                      "192.0.2.1 198.51.100.7"},
                                           AnswerCase{"TwoRecordsSwapped", {"198.51.100.7", "192.0.2.1"},
                                                      "198.51.100.7 192.0.2.1"}),
                         [](const ::testing::TestParamInfo<AnswerCase> &i) { return std::string(i.param.name); });

TEST(Resolve, EveryLookupAsksTheServerAgain) {
    FakeDns dns("127.0.0.2");
    dns.set_answer(HOST, {"192.0.2.1"});
    EXPECT_EQ(resolve_host(HOST, dns.server()).text, "192.0.2.1");
    dns.set_answer(HOST, {"192.0.2.2"});
    EXPECT_EQ(resolve_host(HOST, dns.server()).text, "192.0.2.2");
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
    if (GetParam().known) dns.set_answer(HOST, {"192.0.2.1"});
    dns.set_mode(GetParam().mode);
    const Lookup r = resolve_host(HOST, dns.server());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "");
    EXPECT_FALSE(r.error.empty());
    EXPECT_GE(dns.queries(HOST), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResolveFailures,
                         ::testing::Values(FailureCase{"Silent", FakeDns::Mode::Silent, true},
                                           FailureCase{"Refusing", FakeDns::Mode::Refuse, true},
                                           FailureCase{"UnknownName", FakeDns::Mode::Answer, false}),
                         [](const ::testing::TestParamInfo<FailureCase> &i) { return std::string(i.param.name); });

TEST(Resolve, AnswerWithoutARecordIsAFailure) {
    FakeDns dns("127.0.0.2");
    dns.set_answer(HOST, {});
    const Lookup r = resolve_host(HOST, dns.server());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "");
}

TEST(Resolve, NextServerOfTheListAnswersWhenTheFirstIsSilent) {
    FakeDns silent("127.0.0.3"), good("127.0.0.4");
    silent.set_mode(FakeDns::Mode::Silent);
    good.set_answer(HOST, {"192.0.2.9"});
    const Lookup r = resolve_host(HOST, silent.server() + " " + good.server());
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.text, "192.0.2.9");
}

TEST(Resolve, CancelEndsALookupOfASilentServer) {
    FakeDns dns("127.0.0.3");
    dns.set_mode(FakeDns::Mode::Silent);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    Lookup r;
    std::thread t([&] { r = resolve_host(HOST, dns.server(), p[0]); });
    // Once the server has the question, the lookup is waiting.
    while (dns.queries(HOST) == 0) std::this_thread::yield();
    ASSERT_EQ(write(p[1], "x", 1), 1);
    t.join();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "cancelled");
    close(p[0]);
    close(p[1]);
}

}  // namespace
