// SPDX-License-Identifier: GPL-2.0-or-later
// The engine's side of the configuration: the one in use, and reading its file with the
// engine's log lines. What the file says is worked out by parse_config alone.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/log.h"
#include "core/state.h"
#include "core/text.h"

const config &cfg() { return E().config_in_use; }

void config_use(const config &c) { E().config_in_use = c; }

FILE *open_text_file(const char *path) {
    FILE *f = fopen(path, "r");
    if (!f) return nullptr;
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        fclose(f);
        errno = EISDIR;
        return nullptr;
    }
    return f;
}

namespace {

// The name /etc/passwd or /etc/group gives an id, else the number. Read from the file
// itself: the engine's loop may be the reader, and a directory service could keep it waiting.
std::string name_of_id(const char *file, unsigned id) {
    std::string text;
    std::string name = std::to_string(id);
    if (!read_text_file(file, text)) return name;
    text_lines lines(text);
    text_line tl;
    while (lines.next(tl)) {
        // name:password:id:...
        const std::string line(tl.text);
        const char *first = std::strchr(line.c_str(), ':');
        const char *second = first ? std::strchr(first + 1, ':') : nullptr;
        if (!second || !isdigit(static_cast<unsigned char>(second[1])) || std::strtoul(second + 1, nullptr, 10) != id)
            continue;
        name.assign(line.c_str(), static_cast<size_t>(first - line.c_str()));
        break;
    }
    return name;
}

}  // namespace

void report_open_failure(const char *path, int err) {
    if (!path[0]) {
        log_line("Failed to open file: no name given (the key that names it is empty)\n");
        return;
    }
    log_line("Failed to open file %s\n", path);
    // Blanks in a name are invisible in the line above; a relative name depends on where
    // talvex was started.
    const size_t n = std::strlen(path);
    if (n && (is_blank(path[0]) || is_blank(path[n - 1])))
        log_line("The name \"%s\" %s with a blank: is that meant?\n", path, is_blank(path[0]) ? "begins" : "ends");
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd)) log_line("The name is relative to the working directory %s\n", cwd);
    }
    struct stat st;
    if (err != EACCES || stat(path, &st) != 0) {
        log_line("The reason: %s\n", std::strerror(err));
        return;
    }
    // Who may read it, so the fix is plain: run as one of them, or join the group.
    const std::string user = name_of_id("/etc/passwd", st.st_uid);
    const std::string group_name = name_of_id("/etc/group", st.st_gid);
    log_line("The reason: %s (the file is mode %04o, owner %s, group %s)\n", std::strerror(err),
            static_cast<unsigned>(st.st_mode & 07777), user.c_str(), group_name.c_str());
}

bool read_config(const char *path, int *warnings) {
    if (warnings) *warnings = 0;
    std::string text;
    if (!read_text_file(path, text)) {
        report_open_failure(path, errno);
        return false;
    }
    log_line("Reading file %s\n", path);
    // On what is in use: the defaults, before any file was read.
    const config_result r = parse_config(text, path, cfg());
    for (const std::string &m : r.messages) log_line("%s", m.c_str());
    if (warnings) *warnings = r.warnings;
    // What was read stands either way, so a refused file can be looked into; the engine
    // does not start on it.
    config_use(r.c);
    return r.usable;
}
