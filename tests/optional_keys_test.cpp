// The optional keys: read beside the 23 required ones, never counted among them.
#include <string>

#include "core/config.h"
#include "fixture.h"

namespace {

// Each test works on a fresh engine and a directory of its own, because read_config fills the
// engine that E() returns and a key from an earlier read would otherwise still be there.
class OptionalKeys : public ::testing::Test {
protected:
    void SetUp() override {
        engine_fresh();
        dir = make_temp_dir("talvex_optional");
        // A fatal failure here keeps the test body from running; with an empty dir, read() would
        // write its file to the root directory.
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { remove_temp_dir(dir); }
    // Writes a complete configuration with the given keys changed and returns whether it was
    // accepted. The value "-" leaves a key's line out, which is how a missing required key is
    // tested.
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
    const Engine &e = E();
    EXPECT_STREQ(e.HOME_A, "");
    EXPECT_STREQ(e.HOME_B, "");
    EXPECT_STREQ(e.HOME_C, "");
    EXPECT_EQ(e.RELINK_SECONDS, 600);
    EXPECT_STREQ(e.STATUS_JSON, "");
    EXPECT_STREQ(e.DASHBOARD, "");
    // Absent keys must also stay out of the log: no line may mention the home links or the relink
    // time, not even to echo the default of 600.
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
    const Engine &e = E();
    // Given as xrf001a, so the value is stored in upper case; HOME_C below loses its trailing
    // blank. The echoed line shows the stored form, not the one in the file.
    EXPECT_STREQ(e.HOME_A, "XRF001A");
    EXPECT_STREQ(e.HOME_C, "REF030C");
    EXPECT_EQ(e.RELINK_SECONDS, 120);
    EXPECT_STREQ(e.STATUS_JSON, (dir + "/status.json").c_str());
    EXPECT_STREQ(e.DASHBOARD, "127.0.0.1:8080");
    EXPECT_TRUE(log.has("HOME_A=[XRF001A]\n"));
    EXPECT_TRUE(log.has("RELINK_SECONDS=[120]\n"));
    EXPECT_TRUE(log.has("DASHBOARD=[127.0.0.1:8080]\n"));
    // They do not stand in for a required key.
    EXPECT_FALSE(read({{"HOME_B", "XRF001A"}, {"MAX_DONGLES", "-"}}));
}

TEST_F(OptionalKeys, InvalidValuesAreRefusedAlone) {
    struct Case {
        const char *key;
        const char *value;
        // For HOME_B this is the refusal. For RELINK_SECONDS it is the usual echo, showing that 0
        // and -5 fall back to 600.
        const char *logged;
    };
    const Case cases[] = {
        {"HOME_B", "XRF001", "HOME_B value [XRF001] invalid\n"},
        {"HOME_B", "XRF001AB", "HOME_B value [XRF001AB] invalid\n"},
        {"HOME_B", "XRF001Z", "HOME_B value [XRF001Z] invalid\n"},  // the link command's modules only
        {"HOME_B", " XRF01A", "HOME_B value [ XRF01A] invalid\n"},
        {"HOME_B", "XR/001A", "HOME_B value [XR/001A] invalid\n"},
        {"RELINK_SECONDS", "0", "RELINK_SECONDS=[600]\n"},
        {"RELINK_SECONDS", "-5", "RELINK_SECONDS=[600]\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        engine_fresh();
        // Both RELINK_SECONDS cases expect the same line, so without this the second could pass on
        // what the first one logged.
        log.clear();
        EXPECT_TRUE(read({{c.key, c.value}}));  // the file is still accepted
        EXPECT_TRUE(log.has(c.logged)) << log.dump();
        // Holds for the RELINK_SECONDS cases too, where HOME_B was not given at all.
        EXPECT_STREQ(E().HOME_B, "");
    }
}

// The DCS port: 30051 unless set; a value no port can have leaves that default.
TEST_F(OptionalKeys, DcsPort) {
    struct Case {
        const char *value;  // "-": no such line
        int port;
        const char *logged;  // nullptr: no line about the key
    };
    // The last two values lie just outside or well beyond the range 0 to 65535, at either end, and
    // both must leave 30051 in place.
    const Case cases[] = {
        {"-", 30051, nullptr},
        {"30052", 30052, "RMT_DCS_PORT=[30052]\n"},
        {"70000", 30051, "RMT_DCS_PORT value [70000] invalid: a port is 0 to 65535\n"},
        {"-1", 30051, "RMT_DCS_PORT value [-1] invalid: a port is 0 to 65535\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        // Otherwise the 30052 read by the second case could still be set when the third expects
        // the default.
        engine_fresh();
        log.clear();
        EXPECT_TRUE(read({{"RMT_DCS_PORT", c.value}}));
        EXPECT_EQ(E().RMT_DCS_PORT, c.port);
        // With the key absent, the log must not mention it at all, so the default port is not
        // echoed either.
        if (c.logged)
            EXPECT_TRUE(log.has(c.logged)) << log.dump();
        else
            EXPECT_FALSE(log.has("RMT_DCS_PORT")) << log.dump();
    }
    // It is never one of the required keys.
    EXPECT_FALSE(read({{"RMT_DCS_PORT", "30052"}, {"RMT_REF_PORT", "-"}}));
}

}  // namespace
