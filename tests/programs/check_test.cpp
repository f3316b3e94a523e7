// SPDX-License-Identifier: GPL-2.0-or-later
// talvex --check --quiet over configurations that read well but cannot start or cannot work
// as the site expects: each fault is an error or a warning with its file, line and reason,
// the last line counts both, and nothing else is printed.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "fixture.h"

namespace {

// Runs the program's configuration check on one deliberately faulty site after another and
// compares the exit code and the full printed output with what each case expects. A table entry
// prepares files in a fresh temporary folder, and the loop at the end runs the program on them.
// Only then does the entry build its expected lines, working out line numbers from the
// configuration as it stands on disk. Preparation and expectation share one site object, so paths
// and files changed by the first are seen by the second.
const std::string TALVEX = TALVEX_BINARY_DIR "/console/talvex";

// Returns the first port a process without privileges may bind, falling back to 1024 when the
// kernel's setting cannot be opened or holds no number.
int unprivileged_start() {
    int start = 1024;
    if (FILE *f = std::fopen("/proc/sys/net/ipv4/ip_unprivileged_port_start", "r")) {
        if (std::fscanf(f, "%d", &start) != 1) start = 1024;
        std::fclose(f);
    }
    return start;
}

// Owns a temporary folder for its lifetime. Copying is deleted because the destructor removes the
// folder, and a second owner would remove it while the first still uses it.
struct Site {
    Site() {
        dir = make_temp_dir("talvex_check");
        // Open to another user, so a refusal is the file's own.
        chmod(dir.c_str(), 0755);
        cfg = dir + "/talvex.cfg";
        gwys = dir + "/gwys.txt";
        // Both systems sit on loopback addresses, so the default site does not raise the warning
        // about systems elsewhere. A case that wants that warning writes its own list.
        write_file(gwys, "XRF123 127.0.0.2 30001\nREF001 127.0.0.3 20001\n");
    }
    ~Site() { remove_temp_dir(dir); }
    Site(const Site &) = delete;
    Site &operator=(const Site &) = delete;

    // The test configuration with these lines changed ("-" drops one) or added; its ports
    // are fixed, as --check binds none.
    void configure(const std::map<std::string, std::string> &over) {
        // The base value goes in first and the case's values are assigned over it, so a case can
        // replace the DCS port too: 30001 given by a case wins over 30051.
        std::map<std::string, std::string> all = {{"RMT_DCS_PORT", "30051"}};
        for (const auto &o : over) all[o.first] = o.second;
        write_file(cfg, config_text(all, dir, 30001, 20001, 18997, 40000));
    }
    // The line KEY= is on.
    int line(const std::string &key) const {
        // Read anew on each call, so the number fits the file as it is now, including keys that a
        // case added or dropped.
        const std::string text = read_file(cfg);
        int n = 1;
        for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1, ++n) {
            // The equal sign is part of the comparison, so DASHBOARD does not match a line that
            // begins DASHBOARD_TOKEN_FILE=. The first matching line wins.
            if (text.compare(at, key.size() + 1, key + "=") == 0) return n;
            // A last line without a line end must leave here: npos + 1 wraps to 0, and the loop
            // would start over from the top for ever.
            if (text.find('\n', at) == std::string::npos) break;
        }
        // An absent key gives 0, which is no real line number, so an expectation built on it shows
        // up as a mismatch.
        return 0;
    }
    std::string at(const std::string &key) const { return cfg + ":" + std::to_string(line(key)) + ": "; }
    // Errors alone decide between usable and not usable; warnings are merely counted. One error
    // and no warning ends in "are not usable: 1 error, 0 warnings", and a site without faults gets
    // no counts at all.
    std::string summary(int errors, int warnings) const {
        const std::string files = "Configuration " + cfg + " and gateway list " + gwys;
        const std::string counts = std::to_string(errors) + (errors == 1 ? " error, " : " errors, ") +
                                   std::to_string(warnings) + (warnings == 1 ? " warning" : " warnings");
        if (!errors && !warnings) return files + " are usable";
        return files + (errors ? " are not usable: " : " are usable: ") + counts;
    }

    std::string dir, cfg, gwys;
};

// The two functions run on the same site, prepare before the program and says after it, so says
// may look at files and may change the site's paths.
struct Case {
    const char *name;
    std::function<void(Site &)> prepare;
    std::vector<std::string> options;  // before the file; --user root unless set
    // In this table 0 goes with warnings or no fault, 2 with errors in the configuration, and 3
    // with a gateway list that cannot be read.
    int code;
    // Every line printed, in order: the faults, then the summary.
    std::function<std::vector<std::string>(Site &)> says;
};

TEST(Check, EachFaultIsNamedWithItsSeverityFileAndLine) {
    const Case cases[] = {
        {"two link protocols on one port",
         [](Site &s) { s.configure({{"RMT_REF_PORT", "30001"}}); }, {}, 2,
         [](Site &s) {
             // The fault is placed on the line of the key that clashes, and the text points back
             // to the line of the XRF port, so two line numbers are checked.
             return std::vector<std::string>{
                 s.at("RMT_REF_PORT") + "error: RMT_REF_PORT 30001 is also RMT_XRF_PORT (line " +
                     std::to_string(s.line("RMT_XRF_PORT")) + "): both would bind 127.0.0.1:30001; give each its own port",
                 s.summary(1, 0)};
         }},
        {"DCS on the XRF port", [](Site &s) { s.configure({{"RMT_DCS_PORT", "30001"}}); }, {}, 2,
         [](Site &s) {
             return std::vector<std::string>{
                 s.at("RMT_DCS_PORT") + "error: RMT_DCS_PORT 30001 is also RMT_XRF_PORT (line " +
                     std::to_string(s.line("RMT_XRF_PORT")) + "): both would bind 127.0.0.1:30001; give each its own port",
                 s.summary(1, 0)};
         }},
        {"the gateway's port on the XRF port", [](Site &s) { s.configure({{"MY_TALVEX_PORT", "30001"}}); }, {}, 2,
         [](Site &s) {
             return std::vector<std::string>{
                 s.at("MY_TALVEX_PORT") + "error: MY_TALVEX_PORT 30001 is also RMT_XRF_PORT (line " +
                     std::to_string(s.line("RMT_XRF_PORT")) + "): both would bind 127.0.0.1:30001; give each its own port",
                 s.summary(1, 0)};
         }},
        {"a gateway at 0.0.0.0", [](Site &s) { s.configure({{"TO_G2_EXTERNAL_IP", "0.0.0.0"}}); }, {}, 2,
         [](Site &s) {
             return std::vector<std::string>{
                 s.at("TO_G2_EXTERNAL_IP") + "error: TO_G2_EXTERNAL_IP 0.0.0.0 is no address to send to: give the "
                                             "local gateway's address (127.0.0.1 when it runs on this machine)",
                 s.summary(1, 0)};
         }},
        {"one file for the status and the JSON",
         [](Site &s) { s.configure({{"STATUS_JSON", s.dir + "/status.txt"}}); }, {}, 2,
         [](Site &s) {
             // The test configuration already names status.txt in the site's folder as
             // STATUS_FILE, so pointing the JSON at the same path is enough to clash.
             return std::vector<std::string>{s.at("STATUS_JSON") + "error: STATUS_JSON " + s.dir +
                                                 "/status.txt is the file STATUS_FILE names too (line " +
                                                 std::to_string(s.line("STATUS_FILE")) + "): give each its own",
                                             s.summary(1, 0)};
         }},
        {"the status file and the JSON naming folders",
         [](Site &s) { s.configure({{"STATUS_FILE", s.dir}, {"STATUS_JSON", "/tmp"}}); }, {}, 2,
         [](Site &s) {
             return std::vector<std::string>{
                 s.at("STATUS_FILE") + "error: STATUS_FILE " + s.dir + " is a folder, not a file",
                 s.at("STATUS_JSON") + "error: STATUS_JSON /tmp is a folder, not a file", s.summary(2, 0)};
         }},
        {"required paths left blank", [](Site &s) { s.configure({{"STATUS_FILE", ""}, {"ANNOUNCE_DIR", ""}}); }, {}, 2,
         [](Site &s) {
             // The keys are present with nothing after the equal sign, which is a different fault
             // from a missing key: there is a line to name.
             return std::vector<std::string>{
                 s.at("STATUS_FILE") + "error: STATUS_FILE is empty: it must name its file or folder",
                 s.at("ANNOUNCE_DIR") + "error: ANNOUNCE_DIR is empty: it must name its file or folder",
                 s.summary(2, 0)};
         }},
        {"the control socket in a missing folder",
         [](Site &s) { s.configure({{"CONTROL_SOCKET", s.dir + "/run/control"}}); }, {}, 0,
         [](Site &s) {
             // The folder run is never made. That costs the control socket but does not stop a
             // start, hence a warning and exit code 0.
             return std::vector<std::string>{s.at("CONTROL_SOCKET") + "warning: CONTROL_SOCKET " + s.dir +
                                                 "/run/control: its folder " + s.dir +
                                                 "/run: No such file or directory (the socket cannot be made)",
                                             s.summary(0, 1)};
         }},
        {"an empty gateway list",
         [](Site &s) {
             s.configure({});
             write_file(s.gwys, "# nothing yet\n");
         },
         {}, 0,
         [](Site &s) {
             return std::vector<std::string>{s.at("GWYS") + "warning: GWYS " + s.gwys +
                                                 " holds no system: no module can be linked and no system can link in",
                                             s.summary(0, 1)};
         }},
        // Below the kernel's first unprivileged port (1024 unless a sysctl moved it).
        {"a privileged port",
         [](Site &s) { s.configure({{"RMT_XRF_PORT", std::to_string(std::max(1, unprivileged_start() - 1))}}); }, {}, 0,
         [](Site &s) {
             // With the usual 1024 the case configures port 1023 and expects the warning. With 2
             // it configures port 1, which is still below the limit.
             const int start = unprivileged_start();
             // When the kernel lets any user bind port 1, no port is privileged. The case then
             // falls back to port 1 and expects a site without faults.
             if (start <= 1) return std::vector<std::string>{s.summary(0, 0)};
             return std::vector<std::string>{
                 s.at("RMT_XRF_PORT") + "warning: RMT_XRF_PORT " + std::to_string(start - 1) + " is below " +
                     std::to_string(start) + ": talvex.service runs without the privilege to bind it, so it would not start",
                 s.summary(0, 1)};
         }},
        {"a loopback address with systems elsewhere",
         [](Site &s) {
             s.configure({});
             write_file(s.gwys, "XRF123 127.0.0.2 30001\nREF007 192.0.2.7 20001\nDCS009 dcs009.example.org 30051\n");
         },
         {}, 0,
         [](Site &s) {
             return std::vector<std::string>{
                 s.at("MY_TALVEX_IP") + "warning: MY_TALVEX_IP 127.0.0.1 is a loopback address, but 2 systems of the "
                                        "gateway list are elsewhere (DCS009 at dcs009.example.org): the kernel sends "
                                        "nothing there from it, so those links time out; give this machine's "
                                        "address, or 0.0.0.0 for every address",
                 s.summary(0, 1)};
         }},
        {"a token file the service's user cannot read",
         [](Site &s) {
             write_file(s.dir + "/token", std::string(40, 'k') + "\n");
             // Mode 0 shuts out every ordinary user, whoever owns the file. It comes after the
             // write, which could otherwise be refused.
             chmod((s.dir + "/token").c_str(), 0);
             // The dashboard must be set as well, or the check would only say that the token file
             // has no effect and would not look at it.
             s.configure({{"DASHBOARD", "127.0.0.1:8080"}, {"DASHBOARD_TOKEN_FILE", s.dir + "/token"}});
         },
         {"--user", "nobody"}, 0,
         [](Site &s) {
             // Owner and group are taken from the file itself, so the expected text holds
             // whichever user runs the tests.
             struct stat st {};
             stat((s.dir + "/token").c_str(), &st);
             // This process made the folder and gave it mode 0755, so its own effective user and
             // group are expected as the owners.
             const std::string dir_owners = " (mode 0755, owner " + std::string(getpwuid(geteuid())->pw_name) +
                                            ", group " + getgrgid(getegid())->gr_name + ")";
             // Mode 0755 lets nobody enter the folder but not create files in it, so the status
             // file draws a warning of its own beside the token's.
             return std::vector<std::string>{
                 s.at("STATUS_FILE") + "warning: STATUS_FILE " + s.dir + "/status.txt: the user nobody may not make "
                                       "files in " + s.dir + dir_owners,
                 s.at("DASHBOARD_TOKEN_FILE") + "warning: DASHBOARD_TOKEN_FILE " + s.dir +
                     "/token: the user nobody may not read it (mode 0000, owner " + getpwuid(st.st_uid)->pw_name +
                     ", group " + getgrgid(st.st_gid)->gr_name + ")",
                 s.summary(0, 2)};
         }},
        // One rule for every callsign key, and the ranges stated.
        {"a callsign of other characters", [](Site &s) { s.configure({{"OWNER", "N0-C!"}}); }, {}, 2,
         [](Site &s) {
             // The value has 5 characters, within the 3 to 6 allowed, so the hyphen and the
             // exclamation mark are what is refused, not the length.
             return std::vector<std::string>{
                 s.at("OWNER") + "error: OWNER value [N0-C!] invalid: letters and digits only: the callsign alone, "
                                 "without a module letter, of 3 to 6",
                 s.summary(1, 0)};
         }},
        {"administrator and user with a blank before them",
         [](Site &s) { s.configure({{"ADMIN", " N0ABC"}, {"LINK_UNLINK_USER", " N0ABC"}}); }, {}, 2,
         [](Site &s) {
             // The text starts with a blank because that blank belongs to the value and is shown
             // inside the brackets.
             const std::string why = " N0ABC] invalid: blanks after the equal sign: write the callsign right after it";
             return std::vector<std::string>{s.at("ADMIN") + "error: ADMIN value [" + why,
                                             s.at("LINK_UNLINK_USER") + "error: LINK_UNLINK_USER value [" + why,
                                             s.summary(2, 0)};
         }},
        {"pauses too long to work and too long to read",
         [](Site &s) { s.configure({{"DELAY_BEFORE", "2147483647"}, {"RELINK_SECONDS", "99999999999"}}); }, {}, 2,
         [](Site &s) {
             // The first value is the largest a signed 32-bit number holds and the second is far
             // beyond it. Both must be reported as out of range, each with its key's own limits.
             return std::vector<std::string>{
                 s.at("DELAY_BEFORE") + "error: DELAY_BEFORE value [2147483647] invalid: out of range: at most 60 "
                                        "(below 1 means 1)",
                 s.at("RELINK_SECONDS") + "error: RELINK_SECONDS value [99999999999] invalid: out of range: a whole "
                                          "number of seconds from 1 to 86400",
                 s.summary(2, 0)};
         }},
        {"a pause past the number's range", [](Site &s) { s.configure({{"DELAY_BEFORE", "2147483648"}}); }, {}, 2,
         [](Site &s) {
             // One more than the largest signed 32-bit number: the reason must read the same as
             // for a value that fits but is too long, not turn into a wrapped or negative number.
             return std::vector<std::string>{
                 s.at("DELAY_BEFORE") + "error: DELAY_BEFORE value [2147483648] invalid: out of range: at most 60 "
                                        "(below 1 means 1)",
                 s.summary(1, 0)};
         }},
        // The same rule for the homes and the start-up link: either case; empty means none.
        {"targets in lower case, a home left empty",
         [](Site &s) { s.configure({{"HOME_A", "xrf123a"}, {"LINK_AT_STARTUP", "bxrf123a"}, {"HOME_B", ""}}); }, {}, 0,
         [](Site &s) { return std::vector<std::string>{s.summary(0, 0)}; }},
        {"a misspelt required key",
         [](Site &s) { s.configure({{"OWNER", "-"}, {"OWNR", "N0CALL"}}); }, {}, 2,
         [](Site &s) {
             // A missing key has no line, so its error names the file alone, while the misspelt
             // key is reported where it stands.
             return std::vector<std::string>{s.cfg + ": error: Key OWNER missing",
                                             s.at("OWNR") + "warning: unknown key OWNR, did you mean OWNER?",
                                             s.summary(1, 1)};
         }},
        {"byte-order marks before the configuration, the access list and the gateway list",
         [](Site &s) {
             s.configure({{"ACCESS_LIST", s.dir + "/access.txt"}});
             // The mark is put before the text already written, so configure has to run first.
             write_file(s.cfg, "\xEF\xBB\xBF" + read_file(s.cfg));
             // The literal is split on purpose: a hexadecimal escape takes in every hex digit that
             // follows, so the d and e of deny would become part of \xBF.
             write_file(s.dir + "/access.txt", "\xEF\xBB\xBF" "deny K1BAD\n");
             write_file(s.gwys, "\xEF\xBB\xBF" + read_file(s.gwys));
         },
         {}, 0,
         [](Site &s) {
             const std::string mark = "warning: the file begins with a UTF-8 byte-order mark, skipped (an editor may "
                                      "have added it)";
             // The mark is at the very start of a file, so the line is 1 each time. Finding no
             // other warning also shows that the text after the mark was still read.
             return std::vector<std::string>{s.cfg + ":1: " + mark, s.dir + "/access.txt:1: " + mark,
                                             s.gwys + ":1: " + mark, s.summary(0, 3)};
         }},
        {"gateway lines that name no host or say more",
         [](Site &s) {
             s.configure({});
             // The first line is good and the other three each carry one fault, so the expected
             // numbers run from 2 to 4.
             write_file(s.gwys, "XRF123 127.0.0.2 30001\nDCS002 not_a_host! 30051\nREF010 [::1] 20001\n"
                                "REF007 127.0.0.9 20001 extra words\n");
         },
         {}, 0,
         [](Site &s) {
             // Calls are shown padded with blanks to eight characters. In [[::1]] the outer
             // brackets come from the message and the inner ones from the list.
             return std::vector<std::string>{
                 s.gwys + ":2: warning: call [DCS002  ] has host [not_a_host!], neither an address nor a host name "
                          "(letters, digits, '-', '_' and '.'), ignored",
                 s.gwys + ":3: warning: call [REF010  ] has host [[::1]], in brackets: write the address without "
                          "them, ignored",
                 s.gwys + ":4: warning: call [REF007  ] has more after its port ([extra words]), ignored",
                 s.summary(0, 3)};
         }},
        {"MQTT settings the broker cannot take",
         [](Site &s) {
             s.configure({{"MQTT_HOST", "127.0.0.1"}, {"MQTT_PASSWORD", "pw1"}, {"MQTT_CAFILE", s.dir + "/none.crt"}});
         },
         {}, 2,
         [](Site &s) {
             // The user name is left out and none.crt is never made, which gives two separate
             // errors. Both must appear, so the check may not stop at the first.
             return std::vector<std::string>{
                 s.at("MQTT_CAFILE") + "error: MQTT_CAFILE " + s.dir + "/none.crt cannot be read: No such file or directory",
                 s.at("MQTT_PASSWORD") + "error: MQTT_PASSWORD is set without MQTT_USERNAME",
                 s.summary(2, 0)};
         }},
        {"a gateway list that is not there", [](Site &s) { s.configure({{"GWYS", s.dir + "/none.txt"}}); }, {}, 3,
         [](Site &s) {
             // The summary names the list the configuration points to, so the site's path must be
             // changed before summary() is called.
             s.gwys = s.dir + "/none.txt";
             return std::vector<std::string>{s.at("GWYS") + "error: GWYS " + s.gwys +
                                                 " cannot be read: No such file or directory",
                                             s.summary(1, 0)};
         }},
        {"a token file without the dashboard",
         [](Site &s) { s.configure({{"DASHBOARD_TOKEN_FILE", s.dir + "/none.token"}}); }, {}, 0,
         [](Site &s) {
             // The token file does not exist, yet one warning is expected and no complaint about
             // reading it.
             return std::vector<std::string>{s.at("DASHBOARD_TOKEN_FILE") +
                                                 "warning: DASHBOARD_TOKEN_FILE has no effect without DASHBOARD: its "
                                                 "file is not read",
                                             s.summary(0, 1)};
         }},
    };
    // Each case gets its own site, and so its own folder, so files or modes changed by one case
    // cannot reach the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Site site;
        // Stops the whole test when no temporary folder could be made, before a case writes to
        // paths built on an empty name.
        ASSERT_FALSE(site.dir.empty());
        c.prepare(site);
        std::vector<std::string> args = {TALVEX, "--check", "--quiet"};
        // Checking as root keeps folder and file permissions from adding warnings to cases that
        // are about something else.
        const std::vector<std::string> options = c.options.empty() ? std::vector<std::string>{"--user", "root"} : c.options;
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(site.cfg);
        // The flag adds standard error to the captured output, so a stray message there fails the
        // comparison too.
        Child program(args, true);
        EXPECT_EQ(program.finish(), c.code) << program.output();
        std::vector<std::string> shown;
        std::string l;
        while (program.line(l, 0)) shown.push_back(l);
        // Whole lists are compared, so a missing, extra or reordered line fails the case. The
        // expected lines are built only now, after the program has ended.
        EXPECT_EQ(shown, c.says(site)) << program.output();
    }
}

}  // namespace
