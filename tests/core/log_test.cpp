// SPDX-License-Identifier: GPL-2.0-or-later
// The log shows outside bytes safely, and standard output never holds up the engine.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <thread>

#include "core/log.h"
#include "fixture.h"
#include "frame_helpers.h"
#include "local_side.h"

namespace {

std::string escaped(const std::string &in) {
    char out[256];
    return std::string(out, escape_text(in.data(), in.size(), out, sizeof out));
}

TEST(EscapeText, PrintableStaysEverythingElseIsHex) {
    struct Row {
        const char *name;
        std::string in, out;
    };
    const Row rows[] = {
        {"printable ASCII", "N0CALL B [x] 50% \\ \"q\"", "N0CALL B [x] 50% \\ \"q\""},
        {"line breaks and NUL", std::string("A\nB\rC\0D", 7), "A\\x0aB\\x0dC\\x00D"},
        {"terminal escape", "\x1b[2J\x07", "\\x1b[2J\\x07"},
        {"tab and DEL", "a\tb\x7f", "a\\x09b\\x7f"},
        {"UTF-8 letters", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"C1 control as UTF-8", "\xc2\x9b" "1m", "\\xc2\\x9b1m"},
        {"bytes that are not UTF-8", "\x9b\xff\xc3(", "\\x9b\\xff\\xc3("},
        {"cut UTF-8 at the end", "ok\xe2\x82", "ok\\xe2\\x82"},
        {"overlong form", "\xc0\xae", "\\xc0\\xae"},
    };
    for (const Row &r : rows) EXPECT_EQ(escaped(r.in), r.out) << r.name;

    // Never half an escape when the room runs out.
    char small[5];
    EXPECT_EQ(std::string(small, escape_text("ab\x01", 3, small, sizeof small)), "ab");
}

class LogSafety : public LocalSide {};

// A callsign with control bytes cannot forge a line or reach a terminal raw.
TEST_F(LogSafety, ControlBytesInACallsignComeOutEscaped) {
    const std::string path = tmpdir + "/talvex.log";
    ASSERT_TRUE(log_open_file(path.c_str()));
    Udp stranger("127.0.0.4");
    const char call[9] = {'D', 'X', '1', '\n', '0', '6', '\x1b', 'c', '\0'};
    deliver(stranger, Bytes(call, call + 9), xrf_port);
    log_close_file();

    EXPECT_EQ(log.lines(), std::vector<std::string>{"Invalid dongle callsign: CALL=DX1\\x0a06\\x1bc,ip=127.0.0.4\n"});
    const std::string file = read_file(path);
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1) << file;
    EXPECT_NE(file.find(":Invalid dongle callsign: CALL=DX1\\x0a06\\x1bc,ip=127.0.0.4\n"), std::string::npos) << file;
}

// Standard output read by nobody: the relay goes on, the log file keeps every line, and
// what standard output missed is counted there once it is read again.
TEST_F(LogSafety, StalledStandardOutputDoesNotHoldUpTheRelay) {
    configure([](config &c) {
        c.QSO_DETAILS = true;
        c.RPTR_ACK = false;
    });
    const std::string path = tmpdir + "/talvex.log";
    ASSERT_TRUE(log_open_file(path.c_str()));
    Udp dongle("127.0.0.4");
    add_dongle("127.0.0.4", dongle.port(), "DX1ABC", dongle_kind::xrf);

    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    fcntl(pipefd[1], F_SETPIPE_SZ, 4096);
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(pipefd[1], STDOUT_FILENO);
    // Nothing below may print through gtest until standard output is back.
    log_to_stdout(true);

    // More than the queue (4096 lines) and the pipe can take together with whatever batch
    // the writer took before it blocked (the queue's size at most): some are surely missed.
    const int fillers = 10000;
    for (int i = 0; i < fillers; ++i) log_line("filler line %05d %s\n", i, std::string(60, 'f').c_str());
    const uint8_t sid[2] = {0x55, 0x66};
    DstrHeader h;
    h.sid[0] = sid[0];
    h.sid[1] = sid[1];
    from_gateway(dstr_header(h));
    for (uint8_t seq = 0; seq < 21; ++seq) from_gateway(dstr_voice(sid, seq == 20 ? (seq | SEQ_END) : seq));
    const auto relayed = dongle.drain();

    // Read standard output again; the writer catches up and reports what it dropped.
    std::string shown;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(pipefd[0], buf, sizeof buf)) > 0) shown.append(buf, static_cast<size_t>(n));
    });
    log_to_stdout(false);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(pipefd[1]);
    reader.join();
    close(pipefd[0]);
    log_close_file();

    EXPECT_EQ(of_size(relayed, DSVT_VOICE_LEN).size(), 21u);
    EXPECT_EQ(of_size(relayed, DSVT_HEADER_LEN).size(), 5u);

    const std::string file = read_file(path);
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), fillers + 2) << "every filler, START and END";
    // Every line was either shown or counted as missed.
    std::istringstream in(shown);
    std::string line;
    long plain = 0, missed = 0;
    while (std::getline(in, line)) {
        const size_t at = line.find(" log lines were not shown here: standard output was not read in time");
        if (at == std::string::npos) {
            ++plain;
        } else {
            missed += std::stol(line.substr(19, at - 19));  // after the time stamp
        }
    }
    EXPECT_GT(missed, 0);
    EXPECT_EQ(plain + missed, fillers + 2);
}

}  // namespace
