// SPDX-License-Identifier: GPL-2.0-or-later
// Site scripts are executed directly by path, in their own session, without our
// descriptors and without waiting; a script that cannot run says why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "start_script.h"
#include "watch_helpers.h"

namespace {

// Waits for a file to hold text (scripts run on their own).
std::string wait_for_file(const std::string &path) {
    for (int i = 0; i < 2000; ++i) {
        const std::string t = read_text(path);
        if (!t.empty() && t.back() == '\n') return t;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "";
}

TEST(StartScript, RunsInItsOwnSessionWithoutOurDescriptorsAndWithoutWaiting) {
    TempDir dir;
    // A descriptor of ours without close-on-exec.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const std::string out = dir / "out", go = dir / "go";
    std::ostringstream s;
    s << "#!/bin/sh\n"
      << "while [ ! -e '" << go << "' ]; do sleep 0.02; done\n"
      << "read -r _ _ _ _ _ sid _ < /proc/$$/stat\n"
      << "if [ -e /proc/$$/fd/" << p[1] << " ]; then fd=open; else fd=closed; fi\n"
      << "echo \"$sid $fd $0 $#\" > '" << out << ".tmp' && mv '" << out << ".tmp' '" << out << "'\n";
    const std::string script = dir / "script.sh";
    write_script(script, s.str());

    std::string why;
    // The script waits for a file made only after the start returned.
    ASSERT_TRUE(start_script(script, &why)) << why;
    write_text(go, "");
    const std::string seen = wait_for_file(out);
    close(p[0]);
    close(p[1]);
    std::istringstream words(seen);
    long sid = 0;
    std::string fd, arg0, argc;
    words >> sid >> fd >> arg0 >> argc;
    EXPECT_NE(sid, static_cast<long>(getsid(0))) << seen;
    EXPECT_EQ(fd, "closed");
    EXPECT_EQ(arg0, script);
    EXPECT_EQ(argc, "0");
}

TEST(StartScript, PathIsNeverReadByAShell) {
    TempDir dir;
    const std::string script = dir / "restart;touch pwned $(touch pwned2).sh";
    write_script(script, "#!/bin/sh\necho ran > '" + (dir / "ran") + "'\n");
    std::string why;
    ASSERT_TRUE(start_script(script, &why)) << why;
    EXPECT_EQ(wait_for_file(dir / "ran"), "ran\n");
    EXPECT_NE(access((dir / "pwned").c_str(), F_OK), 0);
    EXPECT_NE(access((dir / "pwned2").c_str(), F_OK), 0);
}

struct CannotCase {
    const char *name;
    const char *file;   // made in the directory; empty: not made
    const char *text;
    unsigned mode;
    const char *reason;
};
void PrintTo(const CannotCase &c, std::ostream *os) { *os << c.name; }

class StartScriptFails : public ::testing::TestWithParam<CannotCase> {};

TEST_P(StartScriptFails, SaysWhy) {
    TempDir dir;
    const CannotCase &c = GetParam();
    if (*c.file) write_script(dir / c.file, c.text, c.mode);
    std::string why;
    EXPECT_FALSE(start_script(dir / "script", &why));
    EXPECT_EQ(why, c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartScriptFails,
    ::testing::Values(CannotCase{"Missing", "", "", 0, "No such file or directory"},
                      CannotCase{"NotExecutable", "script", "#!/bin/sh\n", 0644, "Permission denied"},
                      CannotCase{"NoInterpreterLine", "script", "echo hello\n", 0755, "Exec format error"},
                      CannotCase{"MissingInterpreter", "script", "#!/nonexistent/sh\n", 0755,
                                 "No such file or directory"}),
    [](const ::testing::TestParamInfo<CannotCase> &i) { return std::string(i.param.name); });

}  // namespace
