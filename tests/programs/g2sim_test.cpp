// SPDX-License-Identifier: GPL-2.0-or-later
// g2sim, the local gateway stand-in, run as its own process: one instance sends,
// another prints; it shows what talvex plays; it makes and reads DVTOOL files.
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"
#include "fixture.h"
#include "core/frames.h"
#include "frame_helpers.h"
#include "site/announce.h"

namespace {

// Runs g2sim as a child process and judges it by its exit status, its printed lines, the packets
// it sends and the files it writes. Short commands go through run(), which waits for their end; a
// listener stays up as a Child beside them, and its END lines are matched against what was sent. A
// listener has to report that it is listening before anything is sent to it, because a datagram to
// a port nobody has bound is lost. One test plays an announcement from the engine inside the test
// process instead of from a second g2sim. The DVTOOL tests build damaged or joined files by
// cutting good ones at record boundaries.
const std::string G2SIM = TALVEX_BINARY_DIR "/tools/g2sim";
const std::string EXAMPLES = TALVEX_SOURCE_DIR "/examples/announce";

// Blocks until the program ends and returns its exit status. The output replaces what out held, so
// one string serves a whole series of calls and holds only the last one's text.
int run(const std::vector<std::string> &args, std::string *out = nullptr) {
    Child p(args, true);
    const int st = p.finish();
    if (out) *out = p.output();
    return st;
}

}  // namespace

TEST(G2sim, StreamSentByOneIsPrintedWithItsTextByAnother) {
    const std::string port = std::to_string(free_port());
    // With a count of 2 the listener ends by itself after one stream for each case below, so the
    // number of cases and this count have to change together.
    Child listen({G2SIM, "listen", "--bind", "127.0.0.1:" + port, "--count", "2", "--timeout", "60"}, true);
    ASSERT_TRUE(listen.started());
    std::string l;
    ASSERT_TRUE(listen.line(l)) << listen.output();
    EXPECT_EQ(l, "listening on 127.0.0.1:" + port);

    // Options of one send and what the listener must make of them. The first case shows the
    // conversions: underscores become blanks, callsigns are upper-cased and padded to 8
    // characters, the text to 20. Without --rpt2 the stream is addressed to the gateway, TE1ST  G,
    // and the reported module is the last character of rpt2. In the second case 45 frames are two
    // full rounds of 21 and 3 more.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> want;  // parts of the END line
    } cases[] = {
        {{"--module", "C", "--ur", "_______U", "--my", "n0abc", "--text", "hello g2sim", "--frames", "15"},
         {"module=G", "rpt2=[TE1ST  G]", "rpt1=[TE1ST  C]", "ur=[       U]", "my=[N0ABC   ]", "frames=15", "end=yes",
          "text=[HELLO G2SIM         ]"}},
        // 32-byte voice frames; the frame counter wraps after 21 frames
        {{"--long", "--rpt2", "XRF001_B", "--text", "ABCDEFGHIJKLMNOPQRST", "--frames", "45"},
         {"module=B", "rpt2=[XRF001 B]", "rpt1=[TE1ST  B]", "ur=[CQCQCQ  ]", "frames=45", "end=yes",
          "text=[ABCDEFGHIJKLMNOPQRST]"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {G2SIM, "send", "--to", "127.0.0.1:" + port, "--from", "127.0.0.1",
                                         "--owner", "TE1ST", "--pace", "2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string out;
        ASSERT_EQ(run(args, &out), 0) << out;
        EXPECT_NE(out.find("sent streamID="), std::string::npos) << out;
        // The sender has already ended and the next one has not started, so the next END line
        // belongs to this case.
        ASSERT_TRUE(listen.line_starting("END ", l)) << listen.output();
        for (const std::string &w : c.want) EXPECT_NE(l.find(w), std::string::npos) << w << " in\n" << l;
    }
    // Status 0 means the count was reached; a listener stopped earlier returns 2, as
    // UsageAndStopOnSignal checks.
    EXPECT_EQ(listen.finish(), 0) << listen.output();
    EXPECT_NE(listen.output().find("START stream=1 "), std::string::npos) << listen.output();
    EXPECT_NE(listen.output().find("stopped after 2 streams"), std::string::npos) << listen.output();
}

// --config reads talvex's configuration by talvex's rules: a remark after a value leaves
// the value standing, so the stream goes where talvex listens and names the site's callsign.
TEST(G2sim, ConfigIsReadAsTalvexReadsIt) {
    const std::string dir = make_temp_dir("g2sim_config");
    ASSERT_FALSE(dir.empty());
    const std::string port = std::to_string(free_port());
    Child listen({G2SIM, "listen", "--bind", "127.0.0.1:" + port, "--count", "1", "--timeout", "60"}, true);
    std::string l;
    ASSERT_TRUE(listen.line_starting("listening on", l)) << listen.output();
    // A byte-order mark, remarks after values, a Windows line end.
    write_file(dir + "/talvex.cfg", "\xEF\xBB\xBF# the site\nOWNER=N0ABC # site\nMY_TALVEX_IP=127.0.0.1   # here\n"
                                    "MY_TALVEX_PORT=" + port + "\t# talvex\r\n");
    std::string out;
    // Neither --to nor --owner is given, so address, port and callsign can only come from the
    // file. A remark, tab or carriage return left in a value would spoil the destination or the
    // callsign.
    ASSERT_EQ(run({G2SIM, "send", "--config", dir + "/talvex.cfg", "--from", "127.0.0.1", "--module", "C", "--pace",
                   "2", "--frames", "3"},
                  &out),
              0)
        << out;
    ASSERT_TRUE(listen.line_starting("END ", l, 20000)) << listen.output();
    // OWNER fills my, padded to 8 characters, and the first 7 characters of rpt1, whose eighth is
    // the module C.
    for (const char *w : {"my=[N0ABC   ]", "rpt1=[N0ABC  C]"}) EXPECT_NE(l.find(w), std::string::npos) << w << " in\n" << l;
    EXPECT_EQ(listen.finish(), 0) << listen.output();
    remove_temp_dir(dir);
}

// Adds nothing to the fixture but a suite name of its own: GoogleTest does not allow TEST and
// TEST_F in one suite, and G2sim is used with TEST.
class G2simWithEngine : public EngineFixture {};

// What a user sees with the example configuration: talvex plays linked.dat, g2sim shows it.
TEST_F(G2simWithEngine, PrintsAnAnnouncementAndSavesIt) {
    // Bound to the port the fixture's engine sends to, and started before the announcement is
    // queued so that the header is not missed.
    Child listen({G2SIM, "listen", "--bind", "127.0.0.1:" + std::to_string(g2_port), "--count", "1", "--timeout", "60",
                  "--save", tmpdir},
                 true);
    std::string l;
    ASSERT_TRUE(listen.line_starting("listening on", l)) << listen.output();
    configure([&](config &c) { c.ANNOUNCE = true; });
    configure([&](config &c) { c.DELAY_BETWEEN = 2; });
    configure([&](config &c) { snprintf(c.ANNOUNCE_DIR, sizeof c.ANNOUNCE_DIR, "%s", EXAMPLES.c_str()); });
    FakeClock::install(wall_now());
    audio_notify(announcement_of('B', announce_file::linked, "LINKED XRF001 C"));
    // The log line shows only that the engine has sent the last frame; the END line read next
    // shows that the stream arrived.
    ASSERT_TRUE(play_until([&] { return log.has("finished sending File to mod:[B]"); })) << log.dump();

    ASSERT_TRUE(listen.line_starting("END ", l, 20000)) << listen.output();
    for (const char *w : {"module=B", "rpt2=[TE1ST  B]", "rpt1=[TE1ST  G]", "ur=[CQCQCQ  ]", "my=[TE1ST   ]",
                          "frames=30", "end=yes", "text=[LINKED XRF001 C     ]"})
        EXPECT_NE(l.find(w), std::string::npos) << w << " in\n" << l;
    EXPECT_EQ(listen.finish(), 0) << listen.output();

    // The name carries the stream's number and module, the first stream on B here. The saved file
    // has 31 records: the header and the 30 voice frames counted in the END line.
    const std::string saved = tmpdir + "/stream_1_B.dat";
    EXPECT_NE(listen.output().find("saved " + saved), std::string::npos) << listen.output();
    std::string out;
    EXPECT_EQ(run({G2SIM, "dvtool", "print", saved}, &out), 0) << out;
    EXPECT_NE(out.find("31 records"), std::string::npos) << out;
    EXPECT_NE(out.find("crc=ok"), std::string::npos) << out;
    EXPECT_NE(out.find("text=[LINKED XRF001 C     ]"), std::string::npos) << out;
}

TEST(G2sim, DvtoolMakesAndReadsFiles) {
    const std::string dir = make_temp_dir("g2sim_test");
    ASSERT_FALSE(dir.empty());
    std::string out;

    // 25 voice frames and the header make 26 records. The last frame is number 24, whose counter
    // is 24 - 21 = 3; with the end flag 0x40 that gives the 0x43 expected below.
    ASSERT_EQ(run({G2SIM, "dvtool", "make", dir + "/a.dat", "--frames", "25", "--text", "made here"}, &out), 0) << out;
    EXPECT_EQ(run({G2SIM, "dvtool", "print", dir + "/a.dat"}, &out), 0) << out;
    for (const char *w : {"count field 26, 26 records", "crc=ok", "seq=0x43 (end)", "text=[MADE HERE           ]"})
        EXPECT_NE(out.find(w), std::string::npos) << w << " in\n" << out;
    // A sync frame comes whenever the counter is 0, so 25 frames hold two.
    size_t syncs = 0;
    for (size_t p = out.find("(sync)"); p != std::string::npos; p = out.find("(sync)", p + 1)) ++syncs;
    EXPECT_EQ(syncs, 2u) << "frames 0 and 21\n" << out;

    // The six announcement files shipped with the example configuration.
    for (const char *f : {"linked", "already_linked", "unlinked", "already_unlinked", "id", "failed_linked"}) {
        EXPECT_EQ(run({G2SIM, "dvtool", "print", EXAMPLES + "/" + f + ".dat"}, &out), 0) << f << "\n" << out;
        EXPECT_NE(out.find("31 records"), std::string::npos) << f << "\n" << out;
        EXPECT_NE(out.find("crc=ok"), std::string::npos) << f;
        EXPECT_NE(out.find("(end)"), std::string::npos) << f;
    }

    // The cuts below follow the file's layout: 10 bytes of keyword and record count, a header
    // record of 2 length bytes and 56 of data, then voice records of 2 and 27. Byte 10 + 58 is
    // therefore where record 2, the first voice record, begins.
    const std::string good = read_file(dir + "/a.dat");
    // One damaged file and the error it must give. In badlen the two length bytes are
    // little-endian, 0x28 or 40, and need the explicit size 2 because a plain literal would end at
    // the zero byte. In cut, record 2 has 10 of its 29 bytes.
    struct Bad {
        const char *name;
        std::string content;
        const char *error;
    } bad[] = {
        {"short", "DVTO", "error: shorter than 10 bytes"},
        {"nokey", "XVTOOL" + good.substr(6), "error: no DVTOOL keyword"},
        {"badlen", good.substr(0, 10 + 58) + std::string("\x28\x00", 2), "error: record 2: length 40 is neither 56 nor 27"},
        {"cut", good.substr(0, 10 + 58 + 10), "error: record 2: cut short"},
    };
    for (const Bad &b : bad) {
        write_file(dir + "/" + b.name, b.content);
        EXPECT_EQ(run({G2SIM, "dvtool", "print", dir + "/" + b.name}, &out), 1) << b.name << "\n" << out;
        EXPECT_NE(out.find(b.error), std::string::npos) << b.name << "\n" << out;
    }
    // A file that is no DVTOOL file at all has no records to count: only why is printed.
    for (const char *name : {"short", "nokey", "none.dat"}) {
        EXPECT_EQ(run({G2SIM, "dvtool", "print", dir + "/" + name}, &out), 1) << out;
        EXPECT_EQ(out.find("records"), std::string::npos) << name << "\n" << out;
        // Position 0 means that nothing is printed ahead of the error.
        EXPECT_EQ(out.find(dir + "/" + name + ": error: "), 0u) << name << "\n" << out;
    }
    // out still holds the last run of the loop, so none.dat, which is never written, has to stay
    // last in the list.
    EXPECT_NE(out.find("cannot open: No such file or directory"), std::string::npos) << out;
    remove_temp_dir(dir);
}

TEST(G2sim, UsageAndStopOnSignal) {
    std::string out;
    EXPECT_EQ(run({G2SIM, "--help"}, &out), 0);
    for (const char *w : {"usage:", "g2sim listen", "g2sim send", "g2sim dvtool make"})
        EXPECT_NE(out.find(w), std::string::npos) << w;
    EXPECT_EQ(run({G2SIM, "bogus"}, &out), 1);
    EXPECT_NE(out.find("unknown command bogus"), std::string::npos) << out;
    EXPECT_EQ(run({G2SIM, "send", "--to", "nowhere"}, &out), 1);
    EXPECT_NE(out.find("--to wants IP:PORT"), std::string::npos) << out;

    Child listen({G2SIM, "listen", "--bind", "127.0.0.1:" + std::to_string(free_port()), "--count", "3"}, true);
    std::string l;
    // A SIGTERM sent before this line could reach the child before it is ready to handle it, and
    // end it without its summary.
    ASSERT_TRUE(listen.line_starting("listening on", l)) << listen.output();
    kill(listen.pid(), SIGTERM);
    EXPECT_EQ(listen.finish(), 2) << "stopped before its count\n" << listen.output();
    EXPECT_NE(listen.output().find("stopped after 0 streams"), std::string::npos) << listen.output();
}

// The voice set's commands: placeholders for what is missing (a recording never replaced),
// the list of what can be composed, trimming, playing a phrase as talvex would, and telling
// the phrases a saved stream is made of.
TEST(G2sim, VoiceSetCommands) {
    const std::string dir = make_temp_dir("talvex_g2sim_voice");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(mkdir((dir + "/voice").c_str(), 0755), 0);
    write_file(dir + "/voice/sequences", "linked = linked_to {call} {module}\ntime = time_is {hour} o_clock\n");
    // This text is no DVTOOL file, which serves twice: placeholders must leave it alone because
    // the name is taken, and voice must report that it cannot be used.
    write_file(dir + "/voice/A.dat", "a recording of ours");
    std::string out;
    ASSERT_EQ(run({G2SIM, "dvtool", "placeholders", dir, "--frames", "4", "--owner", "TE1ST"}, &out), 0) << out;
    // 10 digits, 26 letters, 9 words and o_clock are 46 names; A.dat exists, which leaves 45.
    EXPECT_NE(out.find("45 made, 1 already there"), std::string::npos) << "0-9, A-Z, 9 words and o_clock, but A\n" << out;
    EXPECT_EQ(read_file(dir + "/voice/A.dat"), "a recording of ours");

    ASSERT_EQ(run({G2SIM, "dvtool", "voice", dir}, &out), 0) << out;
    EXPECT_NE(out.find("not a phrase: A.dat"), std::string::npos) << out;
    EXPECT_NE(out.find("linked           = linked_to {call} {module}: composed, except where a value needs: A"),
              std::string::npos) << out;
    // The line end right after "composed" proves that no exception follows: an hour never needs
    // the unusable A, while a callsign or module may.
    EXPECT_NE(out.find("time             = time_is {hour} o_clock: composed\n"), std::string::npos) << out;
    EXPECT_NE(out.find("unlinked         not given: the fixed file plays"), std::string::npos) << out;

    // A take with silence around its words: trimmed, renumbered, one stream.
    ASSERT_EQ(run({G2SIM, "dvtool", "make", dir + "/quiet.dat", "--frames", "5"}, &out), 0) << out;
    std::string take = read_file(dir + "/quiet.dat");
    const std::string word = read_file(dir + "/voice/B.dat");
    const std::string quiet = take.substr(10 + 58);           // 5 silent voice records
    // The 10-byte start is still that of quiet.dat, so its count does not cover the added records;
    // the 14 frames reported below are 5 + 4 + 5 as found in the file.
    take = take.substr(0, 10 + 58) + quiet + word.substr(10 + 58) + quiet;  // silence, B's 4 frames, silence
    write_file(dir + "/take.dat", take);
    ASSERT_EQ(run({G2SIM, "dvtool", "trim", dir + "/take.dat", dir + "/trimmed.dat"}, &out), 0) << out;
    EXPECT_NE(out.find("kept 4 of 14 frames (0.08 s)"), std::string::npos) << out;
    ASSERT_EQ(run({G2SIM, "dvtool", "print", dir + "/trimmed.dat"}, &out), 0) << out;
    // The header and B's 4 frames. Renumbered from 0, the last is 3, or 0x43 with the end flag.
    EXPECT_NE(out.find("5 records"), std::string::npos) << out;
    EXPECT_NE(out.find("seq=0x43 (end)"), std::string::npos) << out;

    // Played to a gateway stand-in: a header routed as talvex's, then the phrase.
    Udp gw("127.0.0.1", 0);
    ASSERT_TRUE(gw.ok());
    ASSERT_EQ(run({G2SIM, "dvtool", "play", dir + "/trimmed.dat", "--module", "C", "--pace", "1", "--owner", "TE1ST",
                   "--to", "127.0.0.1:" + std::to_string(gw.port())},
                  &out),
              0)
        << out;
    const std::vector<Bytes> got = gw.drain(300);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(field(got[0], DSVT_RPT2, 8), "TE1ST  C");
    EXPECT_TRUE(crc_ok(got[0]));
    EXPECT_EQ(got[4][DSVT_SEQ], 0x43);

    // A stream made of phrases, as talvex composes it, told apart again.
    const std::string x = read_file(dir + "/voice/linked_to.dat"), c = read_file(dir + "/voice/C.dat");
    // Only the first piece keeps its file start and header record; the others are added from byte
    // 68, so that the result is one header followed by voice records.
    write_file(dir + "/stream.dat", x + c.substr(10 + 58) + quiet + x.substr(10 + 58));
    ASSERT_EQ(run({G2SIM, "dvtool", "spoken", dir + "/stream.dat", dir}, &out), 0) << out;
    // ?5 stands for the 5 silent frames, which match no phrase. The phrase after them must still
    // be recognised.
    EXPECT_NE(out.find("spoken: linked_to C ?5 linked_to\n"), std::string::npos) << out;
    remove_temp_dir(dir);
}
