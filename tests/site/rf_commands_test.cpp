// SPDX-License-Identifier: GPL-2.0-or-later
// Commands given on the air in the YOUR-call field, reached through the local
// gateway's stream intake.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <regex>
#include <thread>

#include "core/state.h"
#include "links/link_request.h"
#include "links/dongles.h"
#include "local_side.h"
#include "reports/status_file.h"
#include "site/rf_commands.h"

namespace {

// Eight characters padded with spaces, as calls stand in the header's MY field. SetUp puts this
// call into cf.admin, and a test passes it as MY when the command must come from an administrator.
const char *ADMIN = "N0ADM   ";

// Fixture for the command tests. A test sends a header with command() or send_header(), then looks
// at what it left behind: the link records in L(), the queued transmissions in S(), the log, and
// the datagrams that reached Udp sockets bound to other loopback addresses.
class RfCommand : public LocalSide {
protected:
    // The base class goes first, since configure() needs what it sets up. A fatal assertion only
    // leaves the function it stands in, so HasFatalFailure() has to be asked here, or the rest
    // would run on a half-built fixture.
    void SetUp() override {
        LocalSide::SetUp();
        if (HasFatalFailure()) return;
        configure([&](config &cf) {
            cf.admin.insert(ADMIN);
            cf.RPTR_ACK = false;  // the acknowledgement has its own tests
            cf.ANNOUNCE = true;   // queued, not played: the clock stands still
        });
    }

    // The newest announcement waiting to be played, as "B_file.dat_TEXT"; "" when none.
    std::string notified() const {
        // Each match overwrites s, so what comes back is the last announcement in the queue of the
        // last module that has one. Tests that send several commands call forget_notify() in
        // between to keep this unambiguous.
        std::string s;
        for (const module_site &m : S().modules)
            for (const transmission &t : m.transmissions) {
                // Other kinds of transmission wait in the same queue and are passed over.
                if (t.kind != transmission_kind::announcement) continue;
                // The text is taken as a field of exactly 20 characters, and its trailing spaces
                // are trimmed for comparing. "TE1ST    NOT LINKED" has 19 characters, so one space
                // goes; "UNLINKED" loses twelve.
                std::string text(t.text, 20);
                while (!text.empty() && text.back() == ' ') text.pop_back();
                s = std::string(1, t.module) + "_" + t.file_name + "_" + text;
            }
        return s;
    }
    // Empties the queues of all modules, whatever kind of transmission they hold. Links, log and
    // stream ids stay as they are.
    void forget_notify() {
        for (module_site &m : S().modules) m.transmissions.clear();
    }

    // A header with every field chosen, from the gateway.
    void send_header(const std::string &ur, const std::string &my, char module, const std::string &rpt2,
                     uint8_t flag0) {
        // What is not a parameter, such as the stream id and the other two flag bytes, keeps the
        // default of DstrHeader.
        DstrHeader h;
        h.ur = ur;
        h.my = my;
        h.module = module;
        h.rpt2 = rpt2;
        h.flags[0] = flag0;
        from_gateway(dstr_header(h));
    }

    // Index 0, 1 and 2 stand for modules A, B and C.
    bool link_free(int i) const { return !link_in_use(L().modules[i].link); }
};

// True for a directory too. Any failure of stat() counts as "not there", so a path that may not be
// searched looks like a missing file.
bool file_exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Polls every 20 ms, by default up to 500 times. Only the sleeps are counted, so the real wait can
// be somewhat longer than ms. A file that exists need not be complete yet.
bool wait_for_file(const std::string &p, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (file_exists(p)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// --- link ---

struct LinkRow {
    // One header and the setting it is sent under. In a link command, ur holds the system's call
    // in characters 0 to 5, the remote module in 6 and the letter L in 7: "XRF123CL" asks for
    // module C of XRF123.
    const char *what;
    const char *ur;
    char module;
    const char *rpt2;
    uint8_t flag0;
    bool only_link_unlink;
    const char *my;
};

// Headers that look like a link command but must not start one.
TEST_F(RfCommand, LinkConditionsRefused) {
    // Each row departs in one point from a command that LinkConditionsAccepted shows to work
    // (XRF123CL, module B, rpt2 "TE1ST  G", flags 0x00, no user restriction), so a refusal can be
    // put down to that point alone.
    const LinkRow rows[] = {
        {"flags 0x40", "XRF123CL", 'B', "TE1ST  G", 0x40, false, "N0USR   "},
        {"flags 0x01", "XRF123CL", 'B', "TE1ST  G", 0x01, false, "N0USR   "},
        {"flags 0x48", "XRF123CL", 'B', "TE1ST  G", 0x48, false, "N0USR   "},
        {"rpt2 not ours", "XRF123CL", 'B', "N0OTH  G", 0x00, false, "N0USR   "},
        {"rpt2 not the gateway", "XRF123CL", 'B', "TE1ST  B", 0x00, false, "N0USR   "},
        {"module letter D", "XRF123CL", 'D', "TE1ST  G", 0x00, false, "N0USR   "},
        {"remote module not a letter", "XRF123!L", 'B', "TE1ST  G", 0x00, false, "N0USR   "},
        {"remote module space", "XRF123 L", 'B', "TE1ST  G", 0x00, false, "N0USR   "},
        {"CQ is never a command", "CQCQCQCL", 'B', "TE1ST  G", 0x00, false, "N0USR   "},
        {"not a link_unlink_user", "XRF123CL", 'B', "TE1ST  G", 0x00, true, "N0USR   "},
    };
    Engine &e = E();
    // Somebody is on the list, so the last row is refused because N0USR is not that user and not
    // because the list is empty.
    configure([&](config &cf) { cf.link_unlink_user.insert("N0LNK   "); });
    // The system is known and its address has a listener. Without this entry a link could fail for
    // want of an address, and the rows would pass for the wrong reason.
    e.gwy_list["XRF123  "] = gateway_at("127.0.0.4", xrf_port);
    Udp remote("127.0.0.4", xrf_port);
    for (const LinkRow &r : rows) {
        SCOPED_TRACE(r.what);
        log.clear();
        configure([&](config &cf) { cf.ONLY_LINK_UNLINK = r.only_link_unlink; });
        send_header(r.ur, r.my, r.module, r.rpt2, r.flag0);
        // All three modules are looked at, so a command taken for the wrong module would show as
        // well.
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(link_free(i));
        EXPECT_TRUE(remote.drain(100).empty());
        // Only the user restriction leaves a line in the log. The other rows are not taken for
        // link commands at all and pass in silence.
        if (r.only_link_unlink)
            EXPECT_EQ(log.lines(), std::vector<std::string>{"link request denied, unauthorized rf user [N0USR   ]\n"});
        else
            EXPECT_TRUE(log.lines().empty()) << log.dump();
    }
}

// Headers that start a link: the module's record is requested and the remote hears
// the XRF link request.
TEST_F(RfCommand, LinkConditionsAccepted) {
    // The bits 0x08 and 0x20 may be set, alone or together. The refused 0x48 shows that an allowed
    // bit does not make up for 0x40.
    const LinkRow rows[] = {
        {"flags 0x00", "XRF123CL", 'B', "TE1ST  G", 0x00, false, "N0USR   "},
        {"flags 0x08", "XRF123CL", 'B', "TE1ST  G", 0x08, false, "N0USR   "},
        {"flags 0x20", "XRF123AL", 'C', "TE1ST  G", 0x20, false, "N0USR   "},
        {"flags 0x28", "XRF123BL", 'A', "TE1ST  G", 0x28, false, "N0USR   "},
        {"a link_unlink_user", "XRF123CL", 'B', "TE1ST  G", 0x00, true, "N0LNK   "},
    };
    Engine &e = E();
    configure([&](config &cf) { cf.link_unlink_user.insert("N0LNK   "); });
    e.gwy_list["XRF123  "] = gateway_at("127.0.0.4", xrf_port);
    Udp remote("127.0.0.4", xrf_port);
    for (const LinkRow &r : rows) {
        SCOPED_TRACE(r.what);
        configure([&](config &cf) { cf.ONLY_LINK_UNLINK = r.only_link_unlink; });
        send_header(r.ur, r.my, r.module, r.rpt2, r.flag0);
        // A reference into the table, not a copy: the checks below read the record as the command
        // left it.
        const link_record &rec = L().modules[module_index(r.module)].link;
        EXPECT_STREQ(rec.remote_call, "XRF123  ");
        EXPECT_EQ(rec.remote_module, r.ur[6]);
        EXPECT_EQ(rec.local_module, r.module);
        // The remote only listens and never answers, so the link stays a request.
        EXPECT_EQ(rec.connected, 0);
        auto got = remote.drain(100);
        // The request goes out five times. ASSERT and not EXPECT, because got[0] is read next.
        ASSERT_EQ(got.size(), 5u);
        // Eleven bytes: the station's call in eight, the local module, the remote module and a
        // zero byte. The first row gives "TE1ST   BC" and the zero.
        EXPECT_EQ(field(got[0], 0, 11), std::string("TE1ST   ") + r.module + r.ur[6] + '\0');
        // Several rows use module B. A record left over from the row before would satisfy the
        // checks above even if the next command did nothing.
        free_link(L().modules[module_index(r.module)].link);
    }
}

TEST_F(RfCommand, LinkOnAConnectedModuleAnnouncesTheExistingLink) {
    Engine &e = E();
    e.gwy_list["XRF123  "] = gateway_at("127.0.0.4", xrf_port);
    // Both ends listen: the system asked for, which must not get a request, and the one already
    // linked, which must not be told of a disconnect.
    Udp remote("127.0.0.4", xrf_port), ref("127.0.0.5", ref_port);
    set_link(1, "REF001", "127.0.0.5", ref_port, 'A', true);
    // A copy taken before the command, so that the byte comparison below catches a change in any
    // field of the record, not only in the ones a user sees.
    const link_record before = L().modules[1].link;
    command("XRF123CL");
    // The announcement names the link that stands, REF001 A, and not the XRF123 C that was asked
    // for.
    EXPECT_EQ(notified(), "B_already_linked.dat_LINKED REF001 A");
    EXPECT_EQ(std::memcmp(&before, &L().modules[1].link, sizeof before), 0);
    EXPECT_TRUE(remote.drain(100).empty());
    EXPECT_TRUE(ref.drain(100).empty());
}

TEST_F(RfCommand, LinkOnAPendingModuleReplacesTheRequest) {
    Engine &e = E();
    e.gwy_list["XRF123  "] = gateway_at("127.0.0.4", xrf_port);
    Udp remote("127.0.0.4", xrf_port);
    // The last argument makes this a request without an answer. That is the only thing that
    // separates this case from the test above, where the module keeps its link.
    set_link(1, "REF001", "127.0.0.5", ref_port, 'A', false);
    command("XRF123CL");
    EXPECT_STREQ(L().modules[1].link.remote_call, "XRF123  ");
    EXPECT_EQ(L().modules[1].link.remote_module, 'C');
    EXPECT_EQ(remote.drain().size(), 5u);
    // Asking for a link queues no announcement by itself.
    EXPECT_EQ(notified(), "");
}

// --- unlink ---

TEST_F(RfCommand, UnlinkOfAnXrfLink) {
    struct Row {
        const char *ur;
        bool connected;
    };
    // Only u0 and u7 matter; a request still waiting for its answer is unlinked alike.
    const Row rows[] = {{"       U", true}, {" ABCDEFU", true}, {"       U", false}};
    Udp remote("127.0.0.4", xrf_port);
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.ur) + (r.connected ? " connected" : " pending"));
        // Log and queue are emptied for each row, or the "Unlinked from" line and the announcement
        // of the row before would satisfy the checks.
        log.clear();
        forget_notify();
        set_link(1, "XRF123", "127.0.0.4", xrf_port, 'C', r.connected);
        // The file is written while the link stands, so that its absence from the file at the end
        // proves that the unlink wrote it anew. Only for a connected link is the entry required to
        // be there first.
        print_status_file();
        if (r.connected) {
            ASSERT_NE(status_text().find("XRF123"), std::string::npos);
        }
        command(r.ur);
        auto got = remote.drain();
        ASSERT_EQ(got.size(), 5u);
        // Same layout as the link request, with a space where the remote module would be. The
        // length is given because the last of the eleven bytes is a zero, which a plain string
        // would lose.
        for (const Bytes &b : got) EXPECT_EQ(b, bytes_of("TE1ST   B \0", 11));
        EXPECT_TRUE(link_free(1));
        // A freed record has spaces for its module letters and no valid address, so nothing can be
        // sent or matched through what is left of it.
        EXPECT_EQ(L().modules[1].link.local_module, ' ');
        EXPECT_EQ(L().modules[1].link.remote_module, ' ');
        EXPECT_FALSE(L().modules[1].link.remote_addr.valid());
        EXPECT_TRUE(log.has("Unlinked from [XRF123  ] mod C\n")) << log.dump();
        EXPECT_EQ(status_text().find("XRF123"), std::string::npos);
        EXPECT_EQ(notified(), "B_unlinked.dat_UNLINKED");
    }
}

// Modules linked to one REF system share its connection: unlinking one leaves the others
// linked, and the connection goes (one disconnect request) with the last of them.
TEST_F(RfCommand, UnlinkOfARefLinkSharedByTwoModules) {
    // Both sockets have the same address and differ only in the port, so traffic of the two
    // protocols is told apart by the socket it arrives at.
    Udp ref("127.0.0.5", ref_port), xrf("127.0.0.5", xrf_port);
    set_link(0, "REF001", "127.0.0.5", ref_port, 'A', true);
    set_link(1, "REF001", "127.0.0.5", ref_port, 'C', true);
    // A link of the other protocol to the same address is a connection of its own.
    set_link(2, "XRF005", "127.0.0.5", xrf_port, 'B', true);
    command("       U");
    EXPECT_TRUE(ref.drain(100).empty()) << "module A still uses the connection";
    EXPECT_TRUE(xrf.drain(100).empty());
    EXPECT_FALSE(link_free(0));
    // Module A must stay connected, not merely in use: unlinking B may not put it back to a
    // pending request.
    EXPECT_EQ(L().modules[0].link.connected, 1);
    EXPECT_TRUE(link_free(1));
    EXPECT_STREQ(L().modules[2].link.remote_call, "XRF005  ");
    EXPECT_EQ(L().modules[2].link.connected, 1);
    EXPECT_EQ(log.count("Unlinked from"), 1) << log.dump();
    EXPECT_TRUE(log.has("Unlinked from [REF001  ] mod C\n"));
    EXPECT_EQ(notified(), "B_unlinked.dat_UNLINKED");
    std::string status = status_text();
    // A status line begins with the local module, the remote call in eight characters, the remote
    // module and the address, separated by commas.
    EXPECT_NE(status.find("A,REF001  ,A,127.0.0.5,"), std::string::npos) << status;
    EXPECT_EQ(status.find("B,REF001"), std::string::npos) << status;
    EXPECT_NE(status.find("C,XRF005  ,B,127.0.0.5,"), std::string::npos);

    // From here on A is the last user of the connection. Queue and log are emptied so that the
    // checks see only the second unlink.
    forget_notify();
    log.clear();
    command("       U", "N0USR   ", 'A');
    auto got = ref.drain();
    // One datagram, where an XRF unlink is sent five times.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Bytes({0x05, 0x00, 0x18, 0x00, 0x00}));
    EXPECT_TRUE(link_free(0));
    EXPECT_TRUE(log.has("Unlinked from [REF001  ] mod A\n")) << log.dump();
    EXPECT_EQ(notified(), "A_unlinked.dat_UNLINKED");
    status = status_text();
    EXPECT_EQ(status.find("REF001"), std::string::npos) << status;
    EXPECT_NE(status.find("C,XRF005  ,B,127.0.0.5,"), std::string::npos);
}

TEST_F(RfCommand, UnlinkOfAFreeModule) {
    Udp remote("127.0.0.4", xrf_port);
    // Module A has a link, so the test also shows that a command heard on C does not reach over to
    // a neighbour.
    set_link(0, "XRF123", "127.0.0.4", xrf_port, 'C', true);
    command("       U", "N0USR   ", 'C');
    EXPECT_EQ(notified(), "C_already_unlinked.dat_UNLINKED");
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    // Nothing changed, so no status file is written. The test has not printed one itself, which is
    // why its mere existence would tell.
    EXPECT_FALSE(file_exists(cfg().STATUS_FILE));
    EXPECT_TRUE(remote.drain(100).empty());
    EXPECT_FALSE(link_free(0));
}

TEST_F(RfCommand, UnlinkDeniedToOthersWithOnlyLinkUnlink) {
    configure([&](config &cf) { cf.ONLY_LINK_UNLINK = true; });
    configure([&](config &cf) { cf.link_unlink_user.insert("N0LNK   "); });
    Udp remote("127.0.0.4", xrf_port);
    set_link(1, "XRF123", "127.0.0.4", xrf_port, 'C', true);
    command("       U", "N0BODY  ");
    // The whole log is compared: a denied unlink leaves this line and no "Unlinked from" line.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"unlink request denied, unauthorized rf user [N0BODY  ]\n"});
    EXPECT_FALSE(link_free(1));
    EXPECT_TRUE(remote.drain(100).empty());
    EXPECT_EQ(notified(), "");

    // The same command on the same link, now from a listed user. This shows that the denial above
    // hung on the MY call alone.
    command("       U", "N0LNK   ");
    EXPECT_TRUE(link_free(1));
    EXPECT_EQ(remote.drain().size(), 5u);
}

// --- state ---

TEST_F(RfCommand, StateOfConnectedPendingAndFreeModules) {
    struct Row {
        const char *what;
        int link;  // 1 connected, 0 pending, -1 free
        const char *ur;
        const char *expect;
    };
    // Only a connected link is reported as linked; a pending one is announced like a free module.
    // The acknowledgement is finer and has a "TRYING" text for a pending link.
    const Row rows[] = {
        {"connected", 1, "       I", "B_linked.dat_LINKED XRF123 C"},
        {"u6 plays no part", 1, " XYZ12QI", "B_linked.dat_LINKED XRF123 C"},
        {"pending", 0, "       I", "B_id.dat_TE1ST    NOT LINKED"},
        {"free", -1, "       I", "B_id.dat_TE1ST    NOT LINKED"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        forget_notify();
        // The record is freed first because the row with -1 sets no link and would otherwise still
        // see the one from the row before.
        free_link(L().modules[1].link);
        if (r.link >= 0) set_link(1, "XRF123", "127.0.0.4", xrf_port, 'C', r.link == 1);
        command(r.ur);
        EXPECT_EQ(notified(), r.expect);
    }
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// A header heard on no module of the site never links, unlinks or tells a state.
TEST_F(RfCommand, NoModuleNoLinkCommands) {
    Engine &e = E();
    e.gwy_list["XRF123  "] = gateway_at("127.0.0.4", xrf_port);
    Udp remote("127.0.0.4", xrf_port);
    // The link is on B and the commands come from D, so a command that fell back to some other
    // module would change B's link, send to the remote or occupy A.
    set_link(1, "XRF123", "127.0.0.4", xrf_port, 'C', true);
    for (const char *ur : {"       U", "       I", "XRF123AL"}) {
        SCOPED_TRACE(ur);
        command(ur, "N0USR   ", 'D');
        EXPECT_EQ(notified(), "");
        EXPECT_FALSE(link_free(1));
        EXPECT_TRUE(link_free(0));
        EXPECT_TRUE(remote.drain(100).empty());
    }
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// --- dongles ---

TEST_F(RfCommand, ForbidAndAllowDongles) {
    // Two users with room for seven: when dongles_full() answers true further down, it cannot be
    // because the limit was reached.
    configure([&](config &cf) { cf.MAX_DONGLES = 7; });
    add_dongle("127.0.0.2", 40001, "N1DX", dongle_kind::xrf);
    add_dongle("127.0.0.3", 40002, "N1DP", dongle_kind::ref);
    set_link(0, "XRF123", "127.0.0.4", xrf_port, 'C', true);
    print_status_file();
    ASSERT_NE(status_text().find("N1DX"), std::string::npos);

    // Not for others, not without the leading space, not with any other last character.
    command("      D0", "N0USR   ", 'B');
    // One condition is broken at a time: the first command came from an ordinary user, this one
    // has no leading space, and the next two end in something other than 0 or 1.
    command("X     D0", ADMIN, 'B');
    command("      DF", ADMIN, 'B');
    command("      D2", ADMIN, 'B');
    EXPECT_EQ(L().dongle_users.size(), 2u);
    EXPECT_TRUE(L().dongles_allowed);
    EXPECT_TRUE(log.lines().empty()) << log.dump();

    // Any module, even none of ours, can carry it.
    command(" ABCDED0", ADMIN, 'Z');
    // Forbidding does not only stop new connections, it also drops the users already there, of
    // both kinds.
    EXPECT_TRUE(L().dongle_users.empty());
    EXPECT_FALSE(L().dongles_allowed);
    EXPECT_TRUE(dongles_full(host("127.0.0.9"))) << "no room for any";
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Dongle connections are now disallowed\n"});
    // The link of a module is no dongle connection and outlives the command, in the table as well
    // as in the status file.
    EXPECT_FALSE(link_free(0));
    const std::string status = status_text();
    // N1DX and N1DP share these three characters, so one search covers both users.
    EXPECT_EQ(status.find("N1D"), std::string::npos);
    EXPECT_NE(status.find("A,XRF123  ,C,"), std::string::npos);

    log.clear();
    command("      D1", ADMIN, 'A');
    EXPECT_TRUE(L().dongles_allowed);
    // The ban is held in dongles_allowed and the limit is not touched. Allowing dongles again
    // therefore needs no saved value to go back to.
    EXPECT_EQ(cfg().MAX_DONGLES, 7) << "the configuration as it was read";
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Dongle connections are now allowed\n"});
}

// --- gateway list ---

TEST_F(RfCommand, ReloadTheGatewayList) {
    Engine &e = E();
    write_file(cfg().GWYS, "XRF777 127.0.0.9 30001\n");
    // Present in memory but not in the file, so it tells a replaced list from a merged one.
    e.gwy_list["OLD999  "] = gateway_at("127.0.0.8", 20001);

    command("       F", "N0USR   ");
    EXPECT_EQ(e.gwy_list.count("OLD999  "), 1u);
    EXPECT_TRUE(log.lines().empty());

    command("       F", ADMIN, 'Q');
    // One entry, and by the next line it is the one from the file: a reload replaces the whole
    // list. The key is the call filled up to eight characters.
    EXPECT_EQ(e.gwy_list.size(), 1u);
    EXPECT_EQ(listed_gateways().at("XRF777  "), "127.0.0.9 30001");
    EXPECT_TRUE(log.has("Added 1 gateways\n")) << log.dump();
}

// A list file that cannot be read keeps the list loaded before, so links go on being made.
TEST_F(RfCommand, ReloadWithAnUnreadableFileKeepsTheList) {
    Engine &e = E();
    Udp remote("127.0.0.4", xrf_port);
    // Two ways to fail: a file that is not there, and a directory, which does exist, so that a
    // mere test for existence would not catch it.
    for (const std::string &path : {tmpdir + "/missing.txt", tmpdir}) {
        SCOPED_TRACE(path);
        e.gwy_list.clear();
        e.gwy_list["OLD999  "] = gateway_at("127.0.0.4", xrf_port);
        log.clear();
        configure([&](config &cf) { std::snprintf(cf.GWYS, sizeof cf.GWYS, "%s", path.c_str()); });
        command("       F", ADMIN);
        EXPECT_TRUE(log.has("Failed to open file " + path + "\n")) << log.dump();
        EXPECT_TRUE(log.has("Gateway list " + path + " could not be read, keeping the 1 gateways loaded before\n"));
        EXPECT_EQ(e.gwy_list.size(), 1u);
        // Asking for a link proves that the kept entry is still usable with its address, and not
        // just counted.
        request_link('A', "OLD999  ", 'A');
        EXPECT_EQ(remote.drain().size(), 5u);
        free_link(L().modules[0].link);
    }
}

// --- scripts ---

TEST_F(RfCommand, ScriptRunsThroughTheCommandInterpreterStandIn) {
    configure([&](config &cf) { std::snprintf(cf.SHELL_BIN, sizeof cf.SHELL_BIN, "%s", TALVEX_BINARY_DIR "/contrib/talvex-cmd"); });
    // One capital letter, one digit and one small letter, for the three ranges a script name may
    // come from.
    for (char c : {'A', '7', 'z'}) {
        SCOPED_TRACE(c);
        log.clear();
        const std::string out = tmpdir + "/ran_" + c;
        // The script writes the path it was started with into a file of its own, so the file tells
        // both that a script ran and which one.
        write_file(tmpdir + "/exec_" + c + ".bat", "echo \"$0\" > '" + out + "'\n");
        command(std::string("      ") + c + "X", ADMIN, 'Q');
        const std::string cmdline = "/C \"" + tmpdir + "\\exec_" + c + ".bat\"";
        EXPECT_EQ(log.lines(), std::vector<std::string>{"Executed " + cmdline + "\n"});
        // The log line only tells that the interpreter was started; the script runs on its own
        // time. The shell creates the file before echo fills it, hence the second wait, for
        // content, of up to two seconds.
        ASSERT_TRUE(wait_for_file(out));
        // Give the script a moment to finish its one line.
        for (int i = 0; i < 100 && read_file(out).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(read_file(out), tmpdir + "/exec_" + c + ".bat\n");
    }
}

TEST_F(RfCommand, ScriptStartFailureIsLoggedWithTheErrorNumber) {
    configure([&](config &cf) { std::snprintf(cf.SHELL_BIN, sizeof cf.SHELL_BIN, "%s/no-such-interpreter", tmpdir.c_str()); });
    command("      BX", ADMIN);
    // The interpreter named does not exist, so the start fails with ENOENT, and its message text
    // ends the line.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Failed to execute: /C \"" + tmpdir + "\\exec_B.bat\": No such file or directory\n"});
}

TEST_F(RfCommand, ScriptCommandLineIsCutTo259Characters) {
    configure([&](config &cf) { std::snprintf(cf.SHELL_BIN, sizeof cf.SHELL_BIN, "%s/no-such-interpreter", tmpdir.c_str()); });
    // Four characters of "/C" with space and quote, 258 of the directory and twelve of the script
    // name with its closing quote make 274. Cut to 259, the line keeps 255 of the directory's
    // characters and loses the script name altogether.
    const std::string dir(258, 'd');
    configure([&](config &cf) { std::snprintf(cf.ANNOUNCE_DIR, sizeof cf.ANNOUNCE_DIR, "%s", dir.c_str()); });
    command("      BX", ADMIN);
    const std::string cut = ("/C \"" + dir + "\\exec_B.bat\"").substr(0, 259);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Failed to execute: " + cut + ": No such file or directory\n"});
}

TEST_F(RfCommand, ScriptNeedsAnAdminALeadingSpaceAndALetterOrDigit) {
    configure([&](config &cf) { std::snprintf(cf.SHELL_BIN, sizeof cf.SHELL_BIN, "%s/no-such-interpreter", tmpdir.c_str()); });
    // Apart from the first, the rows come from the administrator and fail on their characters.
    // Among them are neighbours of the allowed ranges, shell characters, and 0xC4, a letter in
    // Latin-1 that does not count as one here. The row with the zero byte needs its length given,
    // or the string would end there.
    const std::string refused[] = {
        std::string("      AX"),  // from someone else (below)
        std::string("A     AX"), std::string("       X"),    std::string("      .X"), std::string("      /X"),
        std::string("      ;X"), std::string("      `X"),    std::string("      $X"), std::string("      \\X"),
        std::string("      \"X"), std::string("      \xC4X"), std::string("      \0X", 8),
    };
    bool first = true;
    for (const std::string &ur : refused) {
        SCOPED_TRACE(ur);
        command(ur, first ? "N0USR   " : ADMIN);
        first = false;
    }
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// Arbitrary YOUR calls and MY calls never crash the interpreter, and whatever starts a
// script names only ANNOUNCE_DIR and one letter or digit.
TEST_F(RfCommand, ArbitraryBytesNeverReachTheCommandLine) {
    Engine &e = E();
    // With an interpreter that does not exist no script can run, but the full command line still
    // appears in the "Failed to execute" line, where it can be checked.
    configure([&](config &cf) { std::snprintf(cf.SHELL_BIN, sizeof cf.SHELL_BIN, "%s/no-such-interpreter", tmpdir.c_str()); });
    e.gwy_list["XRF123  "] = gateway_at("127.0.0.9", 1);  // never answered: the port is neither protocol's
    // A fixed seed, so a failure comes back on the next run.
    std::mt19937 rng(12345);
    // Command letters, shell characters and control characters, 30 in all. Wholly random bytes
    // would almost never form a command; from this set, a leading space, a letter or digit and a
    // final X turn up about four times in the 10,000 headers sent by the administrator (1/30 x
    // 12/30 x 1/30).
    const std::string alphabet = std::string(" LUIXDF01CQaz;|&$`\"'\\/\n\r\t", 26) + std::string("\0\x01\x7f\xff", 4);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> any(0, 255);
    const char modules[] = {'A', 'B', 'C', 'D', 'G', ' ', '\0'};
    int started = 0;
    for (int n = 0; n < 20000; ++n) {
        DstrHeader h;
        h.ur.assign(8, ' ');
        for (char &c : h.ur) c = (n % 4 == 0) ? static_cast<char>(any(rng)) : alphabet[pick(rng)];
        // Odd rounds come from the administrator; even ones carry one random byte eight times
        // over.
        h.my = (n % 2) ? ADMIN : std::string(8, static_cast<char>(any(rng)));
        h.module = modules[n % 7];
        h.flags[0] = static_cast<uint8_t>((n % 3) ? 0 : any(rng));
        const Bytes b = dstr_header(h);
        // Called directly and not through the socket, which keeps 20,000 rounds quick. The index
        // comes from module_index(), as the modules D, G, space and zero are in the list to
        // exercise a header of no module.
        rf_command(b.data(), module_index(h.module));
        // Links requested in one round are freed, so the next round meets free modules again.
        for (link_record &r : all_links()) free_link(r);
    }
    // regex_match() wants the whole line to fit, so one byte too many anywhere fails it. The four
    // backslashes stand for a single one in the log.
    const std::regex safe("Failed to execute: /C \"" + tmpdir + "\\\\exec_[A-Za-z0-9]\\.bat\": No such file or directory\n");
    for (const std::string &l : log.lines()) {
        // Two searches, because the success line starts with a capital E. A success line would
        // then fail the pattern, as nothing may really start here.
        if (l.find("execute") == std::string::npos && l.find("Executed") == std::string::npos) continue;
        ++started;
        EXPECT_TRUE(std::regex_match(l, safe)) << l;
    }
    // Without this the test would also pass if no header had ever formed a script command.
    EXPECT_GT(started, 0);
}

// --- on the air (needs the announcement playback and the acknowledgement) ---

// The walk-through of a new site: a state query on a free module is answered by the
// acknowledgement "NOT LINKED" and by the id announcement.
TEST_F(RfCommand, StateQueryOnTheAirAnswersWithAckAndIdAnnouncement) {
    // SetUp turned the acknowledgement off; this test wants both answers on the air.
    configure([&](config &cf) { cf.RPTR_ACK = true; });
    configure([&](config &cf) { cf.ANNOUNCE = true; });
    configure([&](config &cf) { cf.DELAY_BETWEEN = 5; });
    configure([&](config &cf) { std::snprintf(cf.ANNOUNCE_DIR, sizeof cf.ANNOUNCE_DIR, "%s", TALVEX_SOURCE_DIR "/examples/announce"); });
    DstrHeader h;
    h.ur = "       I";
    from_gateway(dstr_header(h));
    // The end mark is the bit 0x40 in the sequence byte, so this single frame ends the stream and
    // asks for the acknowledgement.
    from_gateway(dstr_voice(h.sid, 0x41, 29));
    // The announcement (asked at the header) and then the acknowledgement (asked at the end),
    // one after the other on module B: read until both have finished.
    std::vector<Bytes> frames = play_collect(*gw, [&] {
        return log.has("finished sending File to mod:[B]") && log.has("finished sending ACK+text to mod:[B]");
    });
    auto headers = of_size(frames, 56);
    ASSERT_EQ(headers.size(), 2u) << log.dump();
    for (const Bytes &hd : headers) {
        EXPECT_EQ(field(hd, DSVT_RPT2, 8), "TE1ST  B");
        EXPECT_EQ(field(hd, DSVT_RPT1, 8), "TE1ST  G");
    }
    EXPECT_NE(field(headers[0], DSVT_STREAMID, 2), field(headers[1], DSVT_STREAMID, 2));
    // The MY field tells the two streams apart: the announcement carries the bare station call,
    // the acknowledgement has the module letter in the eighth place.
    EXPECT_EQ(field(headers[0], DSVT_MY, 8), "TE1ST   ") << "the announcement first";
    EXPECT_EQ(field(headers[1], DSVT_MY, 8), "TE1ST  B") << "the acknowledgement after it";
    // Never interleaved: every frame of the first stream comes before the second's header.
    size_t second_at = 0, last_of_first = 0;
    // last_of_first ends as the highest index that carries the first stream's id. If it lies below
    // the second header, no frame of the first stream can come later.
    for (size_t i = 0; i < frames.size(); ++i) {
        if (field(frames[i], DSVT_STREAMID, 2) == field(headers[0], DSVT_STREAMID, 2)) last_of_first = i;
        if (frames[i] == headers[1]) second_at = i;
    }
    EXPECT_LT(last_of_first, second_at);
    EXPECT_TRUE(log.has("RADIO_ID=[NOT LINKED          ]")) << log.dump();
    EXPECT_TRUE(log.has("RADIO_ID=[TE1ST    NOT LINKED ]")) << log.dump();
}

// A system the site cannot reach over IPv6 is refused like any other: the log says why,
// nothing goes out, and the acknowledgement tells the module's unchanged state.
TEST_F(RfCommand, LinkToAnIpv6SystemWithoutMyTalvexIp6IsRefusedOnTheAir) {
    configure([&](config &cf) {
        cf.RPTR_ACK = true;
        // Without announcements the acknowledgement is the only transmission, and waiting for its
        // end is enough.
        cf.ANNOUNCE = false;
        cf.DELAY_BETWEEN = 5;
    });
    // The system is in the list, so the refusal comes from its IPv6 address and not from an
    // unknown call.
    E().gwy_list["XRF905  "] = gateway_at("fd00:7a1::11", xrf_port);
    DstrHeader h;
    h.ur = "XRF905AL";
    from_gateway(dstr_header(h));
    from_gateway(dstr_voice(h.sid, 0x41, 29));
    play_collect(*gw, [&] { return log.has("finished sending ACK+text to mod:[B]"); });
    EXPECT_TRUE(log.has("Call XRF905   at fd00:7a1::11 is reachable over IPv6 only and MY_TALVEX_IP6 is not set: "
                        "not linked\n"))
        << log.dump();
    EXPECT_TRUE(log.has("RADIO_ID=[NOT LINKED          ]")) << log.dump();
    EXPECT_FALSE(log.has("sending link request")) << log.dump();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(link_free(i));
}

}  // namespace
