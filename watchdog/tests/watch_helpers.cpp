#include "watch_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

TempDir::TempDir() {
    std::string tmpl = "/tmp/addrwatch_test_XXXXXX";
    if (mkdtemp(&tmpl[0])) path_ = tmpl;
}

TempDir::~TempDir() {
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

void write_recording_script(const std::string &path, const std::string &name, const std::string &log) {
    write_script(path, "#!/bin/sh\necho '" + name + "' >> '" + log + "'\n");
}

int count_of(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}
