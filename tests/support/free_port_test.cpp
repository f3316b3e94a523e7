// SPDX-License-Identifier: GPL-2.0-or-later
// Test programs running at once never take the same port, even before either binds it.
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "fixture.h"

namespace {

TEST(FreePort, ProcessesStartingAtTheSamePointGetDifferentPorts) {
    constexpr int PORTS = 30;
    // After the fork both processes walk the port numbers on from the same point, as two
    // test programs whose walks overlap do; neither binds what it got.
    const int first = free_port();
    ASSERT_NE(first, 0);
    int ports[2], done[2];
    ASSERT_EQ(pipe(ports), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ports[0]);
        close(done[1]);
        for (int i = 0; i < PORTS; ++i) {
            const int p = free_port();
            if (write(ports[1], &p, sizeof p) != sizeof p) _exit(2);
        }
        // Keeps its claims, as a running test program does, until the parent has its own.
        char c;
        (void)!read(done[0], &c, 1);
        _exit(0);
    }
    close(ports[1]);
    close(done[0]);
    std::set<int> mine;
    for (int i = 0; i < PORTS; ++i) mine.insert(free_port());
    std::vector<int> theirs(PORTS);
    for (int &p : theirs) ASSERT_EQ(read(ports[0], &p, sizeof p), static_cast<ssize_t>(sizeof p));
    close(ports[0]);
    close(done[1]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(mine.size(), static_cast<size_t>(PORTS));
    EXPECT_EQ(mine.count(0), 0u);
    for (int p : theirs) {
        EXPECT_NE(p, 0);
        EXPECT_EQ(mine.count(p), 0u) << "port " << p << " went to both";
    }
}

}  // namespace
