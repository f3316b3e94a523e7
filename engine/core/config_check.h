// SPDX-License-Identifier: GPL-2.0-or-later
// What --check says beyond the file's own syntax: values that read well but cannot start
// (errors) or cannot work as the site expects (warnings) on this machine, with this
// gateway list, under the service's user.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "core/config.h"

// The user a service runs as, for the files it must read and write.
struct service_user {
    std::string name;
    uid_t uid = 0;
    std::vector<gid_t> groups;  // its primary group first
};
// The user of that name with its groups; false when there is none.
bool find_service_user(const char *name, service_user &out);

// What the rules need besides the configuration.
struct check_scope {
    std::string config_path;
    std::function<int(const char *key)> line_of;  // where a key was given; 0: not given
    const service_user *user = nullptr;           // nullptr: no user's access is checked
};

// The faults of a configuration read without one of its own, its gateway list loaded.
config_faults config_site_faults(const config &c, const check_scope &s);

// Why the user may not reach path for want (R_OK, W_OK, X_OK, or'ed): a folder on the way it
// may not enter, or the file's own mode, with the mode and owners; empty when it may. A
// file that is not there is judged by its folder (may the user make it?).
std::string user_cannot(const service_user &u, const std::string &path, int want);
