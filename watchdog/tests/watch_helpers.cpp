// SPDX-License-Identifier: GPL-2.0-or-later
#include "watch_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

// Creates and removes a private directory under /tmp, and reads and writes the small files that
// tests keep there. The constructor stores the path only when mkdtemp succeeds, so an empty path_
// means there is no directory and the destructor removes nothing. write_watch_settings joins the
// other helpers: it writes three recording scripts, then the settings file that names them, in the
// caller's TempDir.
TempDir::TempDir() {
    std::string tmpl = "/tmp/addrwatch_test_XXXXXX";
    if (mkdtemp(&tmpl[0])) path_ = tmpl;
}

TempDir::~TempDir() {
    // With an error_code, remove_all reports a file system error there instead of throwing it out
    // of the destructor.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string read_text(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_text(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

void write_script(const std::string &path, const std::string &text, unsigned mode) {
    write_text(path, text);
    chmod(path.c_str(), mode);
}

std::string write_watch_settings(const TempDir &dir, const std::string &host, const std::string &resolvers,
                                 const std::string &stop_talvex, int query_seconds) {
    const std::string log = dir / "scripts.log";
    for (const char *name : {"start_korimo", "start_talvex", "stop_korimo"})
        write_recording_script(dir / name, name, log);
    write_text(dir / "addrwatch.cfg", "WATCH_HOST=" + host + "\nRESOLVERS=" + resolvers + "\nSTART_KORIMO=" +
                                          (dir / "start_korimo") + "\nSTART_TALVEX=" + (dir / "start_talvex") +
                                          "\nSTOP_KORIMO=" + (dir / "stop_korimo") + "\nSTOP_TALVEX=" + stop_talvex +
                                          "\nQUERY_SECONDS=" + std::to_string(query_seconds) + "\nPAUSE_SECONDS=1\n");
    return log;
}

void write_recording_script(const std::string &path, const std::string &name, const std::string &log) {
    write_script(path, "#!/bin/sh\necho '" + name + "' >> '" + log + "'\n");
}

int count_of(const std::string &text, const std::string &needle) {
    int n = 0;
    // The search resumes behind the whole match, so matches never overlap: "aa" counts once in
    // "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}
