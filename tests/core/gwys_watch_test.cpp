// SPDX-License-Identifier: GPL-2.0-or-later
// The gateway list follows its file: a change is read at the next tick, a file that
// cannot be read keeps the list already loaded, and the air's reload does the same.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "core/gwys.h"
#include "fixture.h"
#include "frame_helpers.h"
#include "links/link_request.h"
#include "loop.h"

namespace {

class GwysWatch : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        if (HasFatalFailure()) return;
        FakeClock::install(wall_now());
        path = cfg().GWYS;
        write_file(path, entry("XRF111", "127.0.0.4"));
        ASSERT_TRUE(load_gwys(path.c_str())) << log.dump();
        log.clear();
    }
    std::string entry(const char *call, const char *ip) const {
        return std::string(call) + " " + ip + " " + std::to_string(xrf_port) + "\n";
    }
    void tick_once() {
        FakeClock::advance(1);
        loop_pass(0);
    }
    // Whether a link request to call from module A goes out to the peer; the module is
    // freed again afterwards.
    bool usable(const char *call8, Udp &peer) {
        request_link('A', call8, 'B');
        const bool sent = peer.drain(100).size() == 5;
        free_link(L().modules[0].link);
        return sent;
    }
    std::string path;
};

// However the file changes, the next tick reads it, with the reload's usual lines.
TEST_F(GwysWatch, ChangedFileIsReadAtTheNextTick) {
    struct Row {
        const char *what;
        std::function<void()> change;
    };
    const Row rows[] = {
        {"a line appended",
         [&] {
             FILE *f = std::fopen(path.c_str(), "a");
             std::fputs(entry("XRF222", "127.0.0.5").c_str(), f);
             std::fclose(f);
         }},
        // Same size and time as before: only the inode tells.
        {"replaced by a rename, size and time kept",
         [&] {
             struct stat st;
             stat(path.c_str(), &st);
             const std::string tmp = path + ".new";
             write_file(tmp, entry("XRF222", "127.0.0.5"));
             const timespec times[2] = {st.st_atim, st.st_mtim};
             utimensat(AT_FDCWD, tmp.c_str(), times, 0);
             std::rename(tmp.c_str(), path.c_str());
         }},
        // An edit in place to the same size within the same second: the finer time tells.
        {"rewritten in place, same size", [&] { write_file(path, entry("XRF222", "127.0.0.5")); }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        write_file(path, entry("XRF111", "127.0.0.4"));
        E().gwy_list.clear();
        ASSERT_TRUE(load_gwys(path.c_str()));
        Udp peer("127.0.0.5", xrf_port);
        tick_once();
        log.clear();
        r.change();
        EXPECT_FALSE(usable("XRF222  ", peer));
        tick_once();
        EXPECT_TRUE(usable("XRF222  ", peer)) << log.dump();
        // One line for the whole list, however long it is.
        EXPECT_EQ(log.count("Gateway list " + path + " changed, reloaded: "), 1) << log.dump();
        EXPECT_FALSE(log.has("Trying to open file")) << log.dump();
        EXPECT_FALSE(log.has("Added")) << log.dump();
        E().gwy_list.clear();
    }
}

TEST_F(GwysWatch, UnchangedFileIsNotReadAgain) {
    for (int i = 0; i < 5; ++i) tick_once();
    EXPECT_FALSE(log.has("Trying to open file")) << log.dump();
}

// Whatever makes the file unreadable, the loaded list stays and the log says so once.
TEST_F(GwysWatch, UnreadableFileKeepsTheLoadedList) {
    struct Row {
        const char *what;
        std::function<void()> spoil;
    };
    const Row rows[] = {
        {"removed", [&] { unlink(path.c_str()); }},
        {"a directory in its place",
         [&] {
             unlink(path.c_str());
             mkdir(path.c_str(), 0755);
         }},
    };
    Udp peer("127.0.0.4", xrf_port);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        log.clear();
        const std::string loaded = std::to_string(E().gwy_list.size());
        r.spoil();
        tick_once();
        EXPECT_TRUE(log.has("Failed to open file " + path + "\n")) << log.dump();
        EXPECT_TRUE(log.has("Gateway list " + path + " could not be read, keeping the " + loaded +
                            " gateways loaded before\n"));
        EXPECT_TRUE(usable("XRF111  ", peer));

        // Said once, not every second.
        log.clear();
        for (int i = 0; i < 3; ++i) tick_once();
        EXPECT_FALSE(log.has("Failed to open file")) << log.dump();

        // Back again: read at the next tick.
        std::remove(path.c_str());
        write_file(path, entry("XRF111", "127.0.0.4") + entry("XRF333", "127.0.0.4"));
        tick_once();
        EXPECT_TRUE(log.has("Gateway list " + path + " changed, reloaded: 2 gateways\n")) << log.dump();
        EXPECT_TRUE(usable("XRF333  ", peer));
    }
}

// A reload talvex makes by itself names the refused lines by number in its one line; the
// full reasons are for --check.
TEST_F(GwysWatch, ReloadWithRefusedLinesSaysWhichInOneLine) {
    write_file(path, entry("XRF111", "127.0.0.4") + "XRF222 127.0.0.5\n" + entry("XRF333", "127.0.0.4") +
                         "XRF444 127.0.0.4 0\n" + entry("XRF111", "127.0.0.6"));
    tick_once();
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Gateway list " + path +
                                                    " changed, reloaded: 2 gateways, 3 lines refused (lines 2, 4, 5); "
                                                    "talvex --check names why\n"})
        << log.dump();
}

// A list read from another file than GWYS starts no watch of GWYS.
TEST_F(GwysWatch, OnlyTheConfiguredFileIsWatched) {
    Engine &e = E();
    const std::string other = tmpdir + "/other.txt";
    write_file(other, entry("XRF444", "127.0.0.4"));
    ASSERT_TRUE(load_gwys(other.c_str()));
    log.clear();
    write_file(path, entry("XRF555", "127.0.0.4"));
    gwys_watch();
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    EXPECT_EQ(e.gwy_list.count("XRF444  "), 1u);
}

}  // namespace
