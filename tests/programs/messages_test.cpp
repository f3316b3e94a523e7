// SPDX-License-Identifier: GPL-2.0-or-later
// What a user sees for each wrong configuration, from the programs themselves: the
// message that says what to do, and the exit code, which is the one it always was.
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "fixture.h"

namespace {

const std::string TALVEX = TALVEX_BINARY_DIR "/console/talvex";
const std::string TALVEXCTL = TALVEX_BINARY_DIR "/console/talvexctl";

std::string user_name(uid_t id) {
    const passwd *p = getpwuid(id);
    return p ? p->pw_name : std::to_string(id);
}

std::string group_name(gid_t id) {
    const group *g = getgrgid(id);
    return g ? g->gr_name : std::to_string(id);
}

// Permissions decide nothing for root: a program meant to be refused runs as nobody then.
std::vector<std::string> as_someone_else(std::vector<std::string> args) {
    if (geteuid() != 0) return args;
    args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    return args;
}

// A folder with a gateway list, for one case.
struct Site {
    Site() {
        dir = make_temp_dir("talvex_msgs");
        // Open to the one a refused program runs as, so the refusal is the file's own.
        chmod(dir.c_str(), 0755);
        cfg = dir + "/talvex.cfg";
        write_file(dir + "/gwys.txt", "XRF123 127.0.0.2 30001\n");
    }
    ~Site() {
        if (listener >= 0) close(listener);
        remove_temp_dir(dir);
    }
    Site(const Site &) = delete;
    Site &operator=(const Site &) = delete;

    // The test configuration with these lines changed ("-" drops one) or added.
    void configure(const std::map<std::string, std::string> &over) {
        write_file(cfg, config_text(over, dir, free_port(), free_port(), free_port(), free_port()));
    }
    // A file only its owner and group may read, as the package installs the configuration.
    void unreadable() {
        configure({});
        chmod(cfg.c_str(), geteuid() == 0 ? 0640 : 0);
    }
    // A control socket of the engine's kind (0660), of a group the caller is not in.
    void closed_socket() {
        const std::string path = dir + "/control";
        listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        path.copy(a.sun_path, sizeof a.sun_path - 1);
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(listen(listener, 1), 0);
        EXPECT_EQ(chmod(path.c_str(), geteuid() == 0 ? 0660 : 0), 0);
        if (geteuid() == 0) {
            EXPECT_EQ(chown(path.c_str(), 0, 1), 0);  // group daemon
        }
    }
    std::string file_owners(const std::string &path) const {
        struct stat st {};
        stat(path.c_str(), &st);
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("mode ") + mode + ", owner " + user_name(st.st_uid) + ", group " + group_name(st.st_gid);
    }

    std::string dir, cfg;
    int listener = -1;
};

struct Case {
    const char *name;
    std::function<void(Site &)> prepare;
    std::function<std::vector<std::string>(Site &)> command;
    int code;
    // Whole lines of what the program prints (standard output and error), stamps left out.
    std::function<std::vector<std::string>(Site &)> says;
};

std::vector<std::string> check(Site &s) { return {TALVEX, "--check", s.cfg}; }

TEST(Messages, EachWrongConfigurationSaysWhatToDo) {
    const Case cases[] = {
        {"misspelt required key",
         [](Site &s) { s.configure({{"OWNER", "-"}, {"OWNR", "N0CALL"}}); }, check, 2,
         [](Site &s) {
             return std::vector<std::string>{"line 24: unknown key OWNR, did you mean OWNER?", "Key OWNER missing",
                                             "Failed to process config file " + s.cfg};
         }},
        {"blanks around the equal sign",
         [](Site &s) { s.configure({{"OWNER", "-"}, {"OWNER ", " N0CALL"}}); }, check, 2,
         [](Site &) {
             return std::vector<std::string>{"line 24: the key \"OWNER \" has blanks around it: write OWNER=value",
                                             "Key OWNER missing"};
         }},
        {"misspelt optional key",
         [](Site &s) { s.configure({{"DASHBORD", "127.0.0.1:8080"}}); }, check, 0,
         [](Site &s) {
             return std::vector<std::string>{"line 25: unknown key DASHBORD, did you mean DASHBOARD?",
                                             "Configuration " + s.cfg + " and gateway list " + s.dir +
                                                 "/gwys.txt are usable: 0 errors, 1 warning"};
         }},
        {"missing file", [](Site &) {}, check, 2,
         [](Site &s) {
             return std::vector<std::string>{"Failed to open file " + s.cfg, "The reason: No such file or directory"};
         }},
        {"file the caller may not read", [](Site &s) { s.unreadable(); },
         [](Site &s) { return as_someone_else(check(s)); }, 2,
         [](Site &s) {
             return std::vector<std::string>{"Failed to open file " + s.cfg,
                                             "The reason: Permission denied (the file is " + s.file_owners(s.cfg) + ")"};
         }},
        {"no arguments", [](Site &) {}, [](Site &) { return std::vector<std::string>{TALVEX}; }, 1,
         [](Site &) {
             Child help({TALVEX, "--help"});
             help.finish();
             std::vector<std::string> lines;
             std::string l;
             while (help.line(l, 0)) lines.push_back(l);
             return lines;
         }},
        {"control socket of a group the caller is not in", [](Site &s) { s.closed_socket(); },
         [](Site &s) { return as_someone_else({TALVEXCTL, "--socket", s.dir + "/control", "status"}); }, 3,
         [](Site &s) {
             const std::string path = s.dir + "/control";
             struct stat st {};
             stat(path.c_str(), &st);
             std::vector<std::string> lines = {
                 "talvexctl: cannot use the control socket " + path + ": Permission denied",
                 "talvexctl: only the user " + user_name(st.st_uid) + " and the group " + group_name(st.st_gid) +
                     (geteuid() == 0 ? " may use it (mode 0660)" : " may use it (mode 0000)")};
             if (geteuid() == 0)
                 lines.push_back("talvexctl: join the group with: sudo adduser nobody " + group_name(1) +
                                 ", then log in again");
             return lines;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Site site;
        ASSERT_FALSE(site.dir.empty());
        c.prepare(site);
        Child program(c.command(site), true);
        EXPECT_EQ(program.finish(), c.code) << program.output();
        std::vector<std::string> shown;
        std::string l;
        while (program.line(l, 0)) {
            // "MMDDYY at HH:MM:SS:" before a log line
            const bool stamped = l.size() > 19 && l[6] == ' ' && l.compare(7, 3, "at ") == 0 && l[18] == ':';
            shown.push_back(stamped ? l.substr(19) : l);
        }
        for (const std::string &want : c.says(site))
            EXPECT_NE(std::find(shown.begin(), shown.end(), want), shown.end())
                << "missing: " << want << "\n" << program.output();
    }
}

// No arguments is a usage error: the very usage --help prints, on standard error alone.
TEST(Messages, NoArgumentsPrintsTheHelpUsageOnStandardError) {
    Child help({TALVEX, "--help"});
    ASSERT_EQ(help.finish(), 0);
    Child bare({TALVEX});  // standard output only
    EXPECT_EQ(bare.finish(), 1);
    EXPECT_EQ(bare.output(), "");
    Child both({TALVEX}, true);
    EXPECT_EQ(both.finish(), 1);
    EXPECT_EQ(both.output(), help.output());
}

}  // namespace
