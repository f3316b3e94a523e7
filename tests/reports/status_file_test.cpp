// SPDX-License-Identifier: GPL-2.0-or-later
// The status file: peer lines first in key order, then connected links in module order.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "fixture.h"
#include "reports/status_file.h"

namespace {

time_t utc(int y, int mon, int d, int h, int mi, int s) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

class StatusFileTest : public EngineFixture {
protected:
    void SetUp() override {
        // The file shows local time: make it predictable.
        setenv("TZ", "UTC", 1);
        tzset();
        EngineFixture::SetUp();
        FakeClock::install(utc(2026, 12, 14, 9, 5, 7));
    }
};

TEST_F(StatusFileTest, PeersInKeyOrderThenConnectedLinksInModuleOrder) {
    // Byte-wise key order, not numeric: "10..." < "127..." < "9..."
    add_dongle("9.1.1.1", 30001, "W1AW", dongle_kind::xrf);
    add_dongle("10.0.0.9", 40001, "KB2XYZ B", dongle_kind::xrf);
    add_dongle("127.0.0.2", 20001, "AB1CD", dongle_kind::ref);
    set_link(2, "XRF757", "10.20.30.40", xrf_port, 'A', true);
    set_link(1, "REF001", "127.0.0.4", ref_port, 'C', false);  // waiting for confirmation: no line
    set_link(0, "XRF012", "127.0.0.3", xrf_port, 'B', true);
    print_status_file();
    EXPECT_EQ(status_text(),
              "x,KB2XYZ B,x,10.0.0.9,121426,09:05:07\n"
              "p,AB1CD,p,127.0.0.2,121426,09:05:07\n"
              "x,W1AW,x,9.1.1.1,121426,09:05:07\n"
              "A,XRF012  ,B,127.0.0.3,121426,09:05:07\n"
              "C,XRF757  ,A,10.20.30.40,121426,09:05:07\n");
    EXPECT_TRUE(log.lines().empty()) << log.dump();

    // Confirmation of B's link: the rewrite adds its line in module order.
    L().modules[1].link.connected = 1;
    print_status_file();
    EXPECT_NE(status_text().find("A,XRF012  ,B,127.0.0.3,121426,09:05:07\n"
                                 "B,REF001  ,C,127.0.0.4,121426,09:05:07\n"
                                 "C,XRF757  ,A,10.20.30.40,121426,09:05:07\n"),
              std::string::npos)
        << status_text();
}

TEST_F(StatusFileTest, NothingConnectedGivesAnEmptyFileReplacingTheOld) {
    write_file(cfg().STATUS_FILE, "A,XRF012  ,B,127.0.0.3,121426,09:05:07\n");
    set_link(0, "XRF012", "127.0.0.3", xrf_port, 'B', true);
    free_link(L().modules[0].link);
    print_status_file();
    EXPECT_EQ(status_text(), "");
}

// Date and time are those of the write, renewed on every line at every rewrite.
TEST_F(StatusFileTest, DateAndTimeFieldsComeFromTheClock) {
    struct When {
        time_t t;
        const char *fields;
    };
    const When whens[] = {
        {utc(2026, 12, 14, 9, 5, 7), "121426,09:05:07"},
        {utc(2026, 12, 14, 9, 6, 7), "121426,09:06:07"},
        {utc(2031, 1, 2, 3, 4, 5), "010231,03:04:05"},
        {utc(2000, 2, 29, 23, 59, 59), "022900,23:59:59"},
    };
    add_dongle("127.0.0.2", 20001, "AB1CD", dongle_kind::ref);
    set_link(0, "XRF012", "127.0.0.3", xrf_port, 'B', true);
    for (const When &w : whens) {
        FakeClock::install(w.t);
        print_status_file();
        const std::string f = w.fields;
        EXPECT_EQ(status_text(), "p,AB1CD,p,127.0.0.2," + f + "\nA,XRF012  ,B,127.0.0.3," + f + "\n");
    }
}

// With the reason in words; an empty STATUS_FILE asks for none, so nothing is said.
TEST_F(StatusFileTest, UnwritablePathIsReportedOnEveryAttempt) {
    const std::pair<std::string, std::string> paths[] = {
        {"", ""},
        {tmpdir + "/no/such/dir/status.txt", "No such file or directory"},
        {tmpdir, "Is a directory"},
    };
    set_link(0, "XRF012", "127.0.0.3", xrf_port, 'B', true);
    for (const auto &path_reason : paths) {
        // A lambda may not capture a structured binding in C++17: plain references.
        const std::string &p = path_reason.first;
        const std::string &reason = path_reason.second;
        SCOPED_TRACE(p);
        configure([&](config &cf) { std::snprintf(cf.STATUS_FILE, sizeof cf.STATUS_FILE, "%s", p.c_str()); });
        log.clear();
        print_status_file();
        print_status_file();
        const std::string msg = "Failed to create status file " + p + ": " + reason + "\n";
        const std::vector<std::string> said = p.empty() ? std::vector<std::string>() : std::vector<std::string>({msg, msg});
        EXPECT_EQ(log.lines(), said);
    }
    EXPECT_EQ(L().modules[0].link.connected, 1);
}

// Callsigns come from datagrams: whatever bytes they hold, every line keeps its six fields.
TEST_F(StatusFileTest, OddBytesInCallsignsAreEscaped) {
    struct OddCall {
        const char *name;
        std::string call;  // up to 8 bytes as they arrived
        const char *shown;
    };
    const OddCall cases[] = {
        {"Plain", "W1AW", "W1AW"},
        {"Comma", "AB,1,2", "AB\\x2C1\\x2C2"},
        {"LineEnd", "AB1\nx,y", "AB1\\x0Ax\\x2Cy"},
        {"CarriageReturnAndEscape", "A\r\x1b[2J", "A\\x0D\\x1B[2J"},
        {"HighBytesAndDelete", "\xff\x80\x7f", "\\xFF\\x80\\x7F"},
        {"Backslash", "AB\\x2C", "AB\\x5Cx2C"},
    };
    for (const OddCall &c : cases) {
        SCOPED_TRACE(c.name);
        L().dongle_users.clear();
        free_link(L().modules[2].link);
        add_dongle("127.0.0.2", 30001, c.call.c_str(), dongle_kind::xrf);
        set_link(2, c.call.c_str(), "127.0.0.3", xrf_port, 'A', true);
        print_status_file();
        EXPECT_EQ(status_text(), std::string("x,") + c.shown + ",x,127.0.0.2,121426,09:05:07\n" + "C," + c.shown +
                                     std::string(8 - std::min<size_t>(8, c.call.size()), ' ') +
                                     ",A,127.0.0.3,121426,09:05:07\n");
    }
}

// The file is replaced whole: a reader holding the old one keeps reading it complete, a new
// reader finds the new one, and no temporary file is left behind.
TEST_F(StatusFileTest, RewriteReplacesTheFileWhole) {
    set_link(0, "XRF012", "127.0.0.3", xrf_port, 'B', true);
    print_status_file();
    const std::string before = status_text();
    FILE *old = fopen(cfg().STATUS_FILE, "r");
    ASSERT_NE(old, nullptr);
    set_link(1, "XRF013", "127.0.0.4", xrf_port, 'C', true);
    print_status_file();
    char buf[256] = {};
    const size_t n = fread(buf, 1, sizeof buf - 1, old);
    fclose(old);
    EXPECT_EQ(std::string(buf, n), before);
    EXPECT_NE(status_text().find("B,XRF013  ,C,127.0.0.4,"), std::string::npos) << status_text();
    EXPECT_EQ(access((std::string(cfg().STATUS_FILE) + ".tmp").c_str(), F_OK), -1);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

}  // namespace
