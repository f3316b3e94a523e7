// SPDX-License-Identifier: GPL-2.0-or-later
// The optional keys: read beside the 23 required ones, never counted among them.
#include <functional>
#include <string>

#include "core/config.h"
#include "core/config_check.h"
#include "fixture.h"

namespace {

class OptionalKeys : public ::testing::Test {
protected:
    void SetUp() override {
        engine_fresh();
        dir = make_temp_dir("talvex_optional");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { remove_temp_dir(dir); }
    bool read(const std::map<std::string, std::string> &over) {
        const std::string path = dir + "/talvex.cfg";
        write_file(path, config_text(over, dir, 30001, 20001, 18997, 40000));
        return read_config(path.c_str());
    }
    LogCapture log;
    std::string dir;
};

TEST_F(OptionalKeys, AbsentTheyLeaveEverythingAsBefore) {
    ASSERT_TRUE(read({}));
    const config &e = cfg();
    EXPECT_EQ(link_target_text(e.HOME_A), "");
    EXPECT_EQ(link_target_text(e.HOME_B), "");
    EXPECT_EQ(link_target_text(e.HOME_C), "");
    EXPECT_EQ(e.RELINK_SECONDS, 600);
    EXPECT_STREQ(e.STATUS_JSON, "");
    EXPECT_EQ(e.DASHBOARD.text(), "");
    for (const std::string &l : log.lines())
        EXPECT_TRUE(l.find("HOME_") == std::string::npos && l.find("RELINK") == std::string::npos) << l;
}

TEST_F(OptionalKeys, ReadAndEchoedButNotCounted) {
    ASSERT_TRUE(read({{"HOME_A", "xrf001a"},
                      {"HOME_C", "REF030C "},
                      {"RELINK_SECONDS", "120"},
                      {"STATUS_JSON", dir + "/status.json"},
                      {"DASHBOARD", "127.0.0.1:8080"}}))
        << log.dump();
    const config &e = cfg();
    EXPECT_EQ(link_target_text(e.HOME_A), "XRF001A");
    EXPECT_EQ(link_target_text(e.HOME_C), "REF030C");
    EXPECT_EQ(e.RELINK_SECONDS, 120);
    EXPECT_STREQ(e.STATUS_JSON, (dir + "/status.json").c_str());
    EXPECT_EQ(e.DASHBOARD.text(), "127.0.0.1:8080");
    EXPECT_TRUE(log.has("HOME_A=[XRF001A]\n"));
    EXPECT_TRUE(log.has("RELINK_SECONDS=[120]\n"));
    EXPECT_TRUE(log.has("DASHBOARD=[127.0.0.1:8080]\n"));
    // They do not stand in for a required key.
    EXPECT_FALSE(read({{"HOME_B", "XRF001A"}, {"MAX_DONGLES", "-"}}));
}

// An optional target left empty means none, for every key that names one, as LINK_AT_STARTUP=
// always did: the file is taken and the key holds nothing.
TEST_F(OptionalKeys, AnEmptyTargetMeansNone) {
    struct Case {
        const char *key;
        std::function<bool(const config &)> none;
    };
    const Case cases[] = {
        {"HOME_B", [](const config &c) { return c.HOME_B.empty(); }},
        {"DASHBOARD", [](const config &c) { return c.DASHBOARD.empty(); }},
        {"STATUS_JSON", [](const config &c) { return !c.STATUS_JSON[0]; }},
        {"CONTROL_SOCKET", [](const config &c) { return !c.CONTROL_SOCKET[0]; }},
        {"MQTT_HOST", [](const config &c) { return !c.MQTT_HOST[0]; }},
        {"MY_TALVEX_IP6", [](const config &c) { return !c.MY_TALVEX_IP6.valid(); }},
        {"ACCESS_LIST", [](const config &c) { return !c.ACCESS_LIST[0]; }},
        {"LINK_AT_STARTUP", [](const config &c) { return c.LINK_AT_STARTUP.empty(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_TRUE(read({{c.key, ""}}));
        EXPECT_TRUE(c.none(cfg()));
    }
}

// A value an optional key cannot take refuses the file: a home that is never tried or a
// dashboard that never starts would otherwise show only when it is missed.
TEST_F(OptionalKeys, InvalidValuesRefuseTheFile) {
    struct Case {
        const char *key;
        std::string value;
        const char *reason;
    };
    const char *HOME = "a system of the gateway list and its module, such as XRF001A";
    const char *RELINK = "out of range: a whole number of seconds from 1 to 86400";
    const Case cases[] = {
        {"HOME_B", "XRF001", HOME},
        {"HOME_B", "XRF001AB", HOME},
        {"HOME_B", "XRF001Z", HOME},  // the link command's modules only
        {"HOME_B", " XRF01A", HOME},
        {"HOME_B", "XR/001A", HOME},
        {"RELINK_SECONDS", "0", RELINK},  // would send a module home the moment it is linked elsewhere
        {"RELINK_SECONDS", "-5", RELINK},
        {"RELINK_SECONDS", "ten", RELINK},
        {"RELINK_SECONDS", "10s", RELINK},
        {"RELINK_SECONDS", "", RELINK},
        {"RELINK_SECONDS", "99999999999", RELINK},  // the range is stated, whatever is wrong
        {"STATUS_JSON", std::string(261, 'j'), "longer than 260 characters"},
        {"DASHBOARD", "localhost:8080", "the address is not a numeric IPv4 address"},
        {"DASHBOARD", "127.0.0.1", "expected address:port, such as 127.0.0.1:8080"},
        {"DASHBOARD", ":8080", "expected address:port, such as 127.0.0.1:8080"},
        {"DASHBOARD", "127.0.0.1:", "the port is not a number"},
        {"DASHBOARD", "127.0.0.1:80x", "the port is not a number"},
        {"DASHBOARD", "127.0.0.1:8080 lan", "the port is not a number"},
        {"DASHBOARD", "127.0.0.1:0", "a port is 1 to 65535"},
        {"DASHBOARD", "127.0.0.1:65536", "a port is 1 to 65535"},
        {"DASHBOARD", "127.0.0.1234:8080", "the address is not a numeric IPv4 address"},
        {"DASHBOARD", "0.0.0.0:8080", "name the address to listen on, not 0.0.0.0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        engine_fresh();
        log.clear();
        EXPECT_FALSE(read({{c.key, c.value}}));
        const std::string shown = c.value.size() > 80 ? c.value.substr(0, 80) + "..." : c.value;
        // The optional line follows the 23 required ones and the DCS port config_text adds.
        EXPECT_TRUE(log.has(std::string(c.key) + " value [" + shown + "] on line 25 invalid: " + c.reason + "\n"))
            << log.dump();
        EXPECT_TRUE(log.has("Configuration file " + dir + "/talvex.cfg invalid\n"));
        const config &e = cfg();
        EXPECT_EQ(link_target_text(e.HOME_B), "");
        EXPECT_EQ(e.RELINK_SECONDS, 600);
        EXPECT_STREQ(e.STATUS_JSON, "");
        EXPECT_EQ(e.DASHBOARD.text(), "");
    }
}

TEST_F(OptionalKeys, BlanksAfterAValueAndLeadingZerosAreNoFault) {
    ASSERT_TRUE(read({{"HOME_B", "XRF001A \t"}, {"RELINK_SECONDS", " 90 "}, {"DASHBOARD", "127.0.0.1:08080 "}}))
        << log.dump();
    const config &e = cfg();
    EXPECT_EQ(link_target_text(e.HOME_B), "XRF001A");
    EXPECT_EQ(e.RELINK_SECONDS, 90);
    // As browsers will name it in their requests.
    EXPECT_EQ(e.DASHBOARD.text(), "127.0.0.1:8080");
    EXPECT_TRUE(log.has("DASHBOARD=[127.0.0.1:8080]\n"));
}

// An optional key given twice is refused like a required one: either line may be the one meant.
TEST_F(OptionalKeys, RepeatedKeyIsRefused) {
    const std::pair<const char *, const char *> keys[] = {
        {"HOME_A", "XRF001A"},         {"HOME_B", "XRF001A"}, {"HOME_C", "XRF001A"},
        {"RELINK_SECONDS", "60"},      {"STATUS_JSON", "/tmp/s.json"},
        {"DASHBOARD", "127.0.0.1:8080"},
    };
    for (const auto &k : keys) {
        SCOPED_TRACE(k.first);
        engine_fresh();
        log.clear();
        // A line end in the value gives the key a second line.
        EXPECT_FALSE(read({{k.first, std::string(k.second) + "\n" + k.first + "=" + k.second}}));
        EXPECT_TRUE(log.has(std::string("Key ") + k.first + " repeated on line 26 (first on line 25)\n")) << log.dump();
        EXPECT_TRUE(log.has("Configuration file " + dir + "/talvex.cfg invalid\n"));
    }
}

// The DCS port: 30051 unless set; a value no port can have leaves that default.
TEST_F(OptionalKeys, DcsPort) {
    struct Case {
        const char *value;  // "-": no such line
        bool accepted;
        int port;
        const char *logged;  // nullptr: no line about the key
    };
    const Case cases[] = {
        {"-", true, 30051, nullptr},
        {"30052", true, 30052, "RMT_DCS_PORT=[30052]\n"},
        {"70000", false, 30051, "invalid: a port is 1 to 65535\n"},
        {"-1", false, 30051, "invalid: a port is 1 to 65535\n"},
        {"0", false, 30051, "invalid: a port is 1 to 65535\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        engine_fresh();
        log.clear();
        EXPECT_EQ(read({{"RMT_DCS_PORT", c.value}}), c.accepted);
        EXPECT_EQ(cfg().RMT_DCS_PORT, c.port);
        if (c.logged)
            EXPECT_TRUE(log.has(c.logged)) << log.dump();
        else
            EXPECT_FALSE(log.has("RMT_DCS_PORT")) << log.dump();
    }
    // It is never one of the required keys.
    EXPECT_FALSE(read({{"RMT_DCS_PORT", "30052"}, {"RMT_REF_PORT", "-"}}));
}

// IPv6: the address of this machine to open the link ports on too, and whether a name with
// addresses of both families is linked over IPv6.
TEST_F(OptionalKeys, Ipv6Keys) {
    const char *NOT6 = "invalid: not an IPv6 address such as fd00::1 or ::\n";
    struct Case {
        const char *key;
        const char *value;  // "-": no such line
        bool accepted;
        const char *ip6;  // MY_TALVEX_IP6 afterwards
        bool prefer;      // PREFER_IPV6 afterwards
        const char *logged;
    };
    const Case cases[] = {
        {"MY_TALVEX_IP6", "-", true, "", false, nullptr},
        {"MY_TALVEX_IP6", "::", true, "::", false, "MY_TALVEX_IP6=[::]\n"},
        {"MY_TALVEX_IP6", "fd00:7a1::1 \t", true, "fd00:7a1::1", false, "MY_TALVEX_IP6=[fd00:7a1::1]\n"},
        {"MY_TALVEX_IP6", "", true, "", false, "MY_TALVEX_IP6=[]\n"},
        {"MY_TALVEX_IP6", "127.0.0.1", false, "", false, NOT6},
        {"MY_TALVEX_IP6", "::ffff:127.0.0.1", false, "", false, NOT6},  // an IPv4 socket in disguise
        {"MY_TALVEX_IP6", "fd00::1::2", false, "", false, NOT6},
        {"MY_TALVEX_IP6", "[fd00::1]", false, "", false, NOT6},
        {"MY_TALVEX_IP6", "fd00::1 lan", false, "", false, NOT6},
        {"PREFER_IPV6", "-", true, "", false, nullptr},
        {"PREFER_IPV6", "Y", true, "", true, "PREFER_IPV6=[Y]\n"},
        {"PREFER_IPV6", "N", true, "", false, "PREFER_IPV6=[N]\n"},
        {"PREFER_IPV6", "yes", false, "", false, "invalid: Y or N\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        engine_fresh();
        log.clear();
        EXPECT_EQ(read({{c.key, c.value}}), c.accepted);
        EXPECT_EQ(peer_host(cfg().MY_TALVEX_IP6), c.ip6);
        EXPECT_EQ(cfg().PREFER_IPV6, c.prefer);
        if (c.logged)
            EXPECT_TRUE(log.has(c.logged)) << log.dump();
        else
            EXPECT_FALSE(log.has(c.key)) << log.dump();
    }
}

// Dongle users from one IPv6 /64 at once: 4 unless set, and at least one.
TEST_F(OptionalKeys, DonglesPerPrefix) {
    struct Case {
        const char *value;  // "-": no such line
        bool accepted;
        int after;
        const char *logged;
    };
    const Case cases[] = {
        {"-", true, 4, nullptr},
        {"2", true, 2, "MAX_DONGLES_PER_PREFIX=[2]\n"},
        {" 1 ", true, 1, "MAX_DONGLES_PER_PREFIX=[1]\n"},
        {"0", false, 4, "invalid: out of range: a whole number from 1 to 2147483647\n"},  // nobody over IPv6 is what MAX_DONGLES=0 says
        {"-2", false, 4, "invalid: out of range: a whole number from 1 to 2147483647\n"},
        {"four", false, 4, "invalid: not a whole number\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        engine_fresh();
        log.clear();
        EXPECT_EQ(read({{"MAX_DONGLES_PER_PREFIX", c.value}}), c.accepted);
        EXPECT_EQ(cfg().MAX_DONGLES_PER_PREFIX, c.after);
        if (c.logged)
            EXPECT_TRUE(log.has(c.logged)) << log.dump();
        else
            EXPECT_FALSE(log.has("MAX_DONGLES_PER_PREFIX")) << log.dump();
    }
}

// The broker's keys: off unless a host is given; the password is never shown, not even
// when it is refused.
TEST_F(OptionalKeys, MqttKeys) {
    ASSERT_TRUE(read({}));
    EXPECT_STREQ(cfg().MQTT_HOST, "");
    EXPECT_EQ(cfg().MQTT_PORT, 1883);
    EXPECT_STREQ(cfg().MQTT_TOPIC, "talvex");
    EXPECT_FALSE(log.has("MQTT")) << log.dump();

    log.clear();
    ASSERT_TRUE(read({{"MQTT_HOST", "broker.lan "},
                      {"MQTT_PORT", "8883"},
                      {"MQTT_TOPIC", "site/talvex"},
                      {"MQTT_USERNAME", "talvex"},
                      {"MQTT_PASSWORD", "s3cret pass"},
                      {"MQTT_CAFILE", "/etc/ssl/certs/ca-certificates.crt"}}))
        << log.dump();
    const config &e = cfg();
    EXPECT_STREQ(e.MQTT_HOST, "broker.lan");
    EXPECT_EQ(e.MQTT_PORT, 8883);
    EXPECT_STREQ(e.MQTT_TOPIC, "site/talvex");
    EXPECT_STREQ(e.MQTT_USERNAME, "talvex");
    EXPECT_STREQ(e.MQTT_PASSWORD, "s3cret pass");
    EXPECT_TRUE(log.has("MQTT_HOST=[broker.lan]\n"));
    EXPECT_TRUE(log.has("MQTT_PASSWORD=[(hidden)]\n"));
    EXPECT_FALSE(log.has("s3cret")) << log.dump();

    struct Case {
        const char *key;
        std::string value;
        const char *reason;
    };
    const char *TOPIC = "topic levels such as talvex or site/talvex, without +, # or blanks";
    const Case cases[] = {
        {"MQTT_HOST", "broker lan", "a host name or address such as 127.0.0.1 or localhost"},
        {"MQTT_HOST", "b;rm -rf", "a host name or address such as 127.0.0.1 or localhost"},
        {"MQTT_PORT", "0", "a port is 1 to 65535"},
        {"MQTT_TOPIC", "", TOPIC},
        {"MQTT_TOPIC", "site/+/x", TOPIC},
        {"MQTT_TOPIC", "$SYS/talvex", TOPIC},
        {"MQTT_TOPIC", "talvex/", TOPIC},
        {"MQTT_TOPIC", "a//b", TOPIC},
        {"MQTT_CAFILE", std::string(261, 'c'), "longer than 260 characters"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        log.clear();
        EXPECT_FALSE(read({{c.key, c.value}}));
        const std::string shown = c.value.size() > 80 ? c.value.substr(0, 80) + "..." : c.value;
        EXPECT_TRUE(log.has(std::string(c.key) + " value [" + shown + "] on line 25 invalid: " + c.reason + "\n"))
            << log.dump();
    }
    log.clear();
    EXPECT_FALSE(read({{"MQTT_PASSWORD", "x" + std::string(200, 'p')}}));
    EXPECT_TRUE(log.has("MQTT_PASSWORD value on line 25 invalid: longer than 128 characters\n")) << log.dump();
    EXPECT_FALSE(log.has("xppp")) << log.dump();
}

}  // namespace

// The minutes of the hour the time is announced at; a value that is not such a list refuses
// the file with its line.
TEST_F(OptionalKeys, AnnounceTime) {
    struct Case {
        const char *value;  // "-": no such line
        bool accepted;
        uint64_t minutes;
        const char *logged;
    };
    const uint64_t M0 = 1, M30 = uint64_t{1} << 30, M59 = uint64_t{1} << 59, M5 = uint64_t{1} << 5;
    const Case cases[] = {
        {"-", true, 0, nullptr},
        {"", true, 0, "ANNOUNCE_TIME=[]\n"},
        {"00,30", true, M0 | M30, "ANNOUNCE_TIME=[00,30]\n"},
        {" 30 , 0 ,59", true, M0 | M30 | M59, "ANNOUNCE_TIME=[00,30,59]\n"},
        {"5", true, M5, "ANNOUNCE_TIME=[05]\n"},
        {"60", false, 0, "invalid: minutes of the hour, 00 to 59"},
        {"00,", false, 0, "invalid: minutes of the hour"},
        {"00;30", false, 0, "invalid: minutes of the hour"},
        {"-1", false, 0, "invalid: minutes of the hour"},
        {"030", false, 0, "invalid: minutes of the hour"},
        {"half past", false, 0, "invalid: minutes of the hour"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        engine_fresh();
        log.clear();
        EXPECT_EQ(read({{"ANNOUNCE_TIME", c.value}}), c.accepted) << log.dump();
        EXPECT_EQ(cfg().ANNOUNCE_TIME, c.minutes);
        if (c.logged) {
            EXPECT_TRUE(log.has(c.logged)) << log.dump();
        }
        if (!c.accepted) {
            EXPECT_TRUE(log.has(" on line ")) << "the line is named\n" << log.dump();
        }
    }
}

// The time is spoken only with ANNOUNCE=Y: --check says so when it is set without.
TEST_F(OptionalKeys, AnnounceTimeWithoutAnnounceIsAWarning) {
    struct Case {
        const char *announce;
        bool warned;
    } cases[] = {{"N", true}, {"Y", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.announce);
        engine_fresh();
        log.clear();
        ASSERT_TRUE(read({{"ANNOUNCE", c.announce}, {"ANNOUNCE_TIME", "00"}})) << log.dump();
        const check_scope scope{"talvex.cfg", [](const char *) { return 0; }, nullptr};
        bool warned = false;
        for (const config_fault &f : config_site_faults(cfg(), scope))
            warned |= f.level == fault_level::warning &&
                      f.text == "ANNOUNCE_TIME is set but ANNOUNCE is N: the time is never announced";
        EXPECT_EQ(warned, c.warned) << log.dump();
    }
}
