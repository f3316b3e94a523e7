// SPDX-License-Identifier: GPL-2.0-or-later
// The example configuration and the one the package installs hold every key of the key
// table, each under a comment that says what it is for, so a new key cannot be left out
// of them unnoticed.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/config.h"

namespace {

std::vector<std::string> lines_of(const std::string &path) {
    std::ifstream f(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
}

// "KEY=..." or, for a key left at its default, "#KEY=...": the key that line sets.
std::string key_set_by(const std::string &line) {
    const std::string s = line.compare(0, 1, "#") == 0 ? line.substr(1) : line;
    const size_t eq = s.find('=');
    if (eq == std::string::npos || eq == 0) return "";
    for (size_t i = 0; i < eq; ++i)
        if (!(std::isupper(static_cast<unsigned char>(s[i])) || std::isdigit(static_cast<unsigned char>(s[i])) ||
              s[i] == '_'))
            return "";
    return s.substr(0, eq);
}

// A comment of words above the key's line, within its paragraph (no blank line between).
bool commented(const std::vector<std::string> &lines, size_t at) {
    for (size_t i = at; i-- > 0;) {
        const std::string &l = lines[i];
        if (l.empty()) return false;
        if (l.compare(0, 2, "# ") == 0) return true;
    }
    return false;
}

TEST(InstalledConfig, HoldsEveryKeyOfTheKeyTableWithItsComment) {
    const char *files[] = {TALVEX_SOURCE_DIR "/examples/talvex.cfg", TALVEX_BINARY_DIR "/contrib/talvex.cfg"};
    for (const char *file : files) {
        SCOPED_TRACE(file);
        const std::vector<std::string> lines = lines_of(file);
        ASSERT_FALSE(lines.empty()) << "not there";
        for (size_t k = 0; k < CONFIG_KEY_COUNT; ++k) {
            const std::string key = CONFIG_KEYS[k].name;
            size_t found = lines.size(), given = 0;
            for (size_t i = 0; i < lines.size(); ++i) {
                if (key_set_by(lines[i]) != key) continue;
                if (found == lines.size()) found = i;
                given += lines[i][0] != '#';
            }
            ASSERT_LT(found, lines.size()) << key << " is missing";
            EXPECT_TRUE(commented(lines, found)) << key << " has no comment above it";
            if (CONFIG_KEYS[k].required) {
                EXPECT_GE(given, 1u) << key << " is required: given, not commented out";
            } else if (!CONFIG_KEYS[k].list) {
                EXPECT_LE(given, 1u) << key;
            }
        }
        // Nothing but the table's keys, so a key renamed in the table is renamed here too.
        for (const std::string &l : lines) {
            const std::string key = key_set_by(l);
            if (!key.empty()) {
                EXPECT_NE(config_key_named(key.c_str()), nullptr) << l;
            }
        }
    }
}

}  // namespace
