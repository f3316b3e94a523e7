// SPDX-License-Identifier: GPL-2.0-or-later
#include "start_script.h"

#include <cstring>

#include "core/spawn.h"

// Copies the path so argv[0] is writable, and turns start_detached's error number into text; why
// may be null.
bool start_script(const std::string &path, std::string *why) {
    std::string arg0 = path;
    char *argv[] = {&arg0[0], nullptr};
    const int code = start_detached(path.c_str(), argv);
    if (why) *why = code ? std::strerror(code) : "";
    return code == 0;
}
