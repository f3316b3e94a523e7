// SPDX-License-Identifier: GPL-2.0-or-later
// Support for the watchdog's tests, which need nothing of the link engine: a
// private temporary directory and small file helpers.
#pragma once

#include <string>

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_text(const std::string &path);
void write_text(const std::string &path, const std::string &text);
// A file with the given text and permission bits.
void write_script(const std::string &path, const std::string &text, unsigned mode = 0755);
// A shell script that appends name to the file log, for the order of started scripts.
void write_recording_script(const std::string &path, const std::string &name, const std::string &log);
// A settings file dir/addrwatch.cfg watching host through resolvers, with the scripts in dir:
// start_korimo, start_talvex and stop_korimo recording into dir/scripts.log, whose path is
// returned, and stop_talvex named as given (a script that is missing, for these tests).
std::string write_watch_settings(const TempDir &dir, const std::string &host, const std::string &resolvers,
                                 const std::string &stop_talvex, int query_seconds);
// How often needle occurs in text.
int count_of(const std::string &text, const std::string &needle);
