// SPDX-License-Identifier: GPL-2.0-or-later
#include "reports/status_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/log.h"
#include "core/state.h"
#include "links/link_record.h"
#include "links/relink.h"
#include "reports/state.h"
#include "reports/status_json.h"

namespace {

// Callsigns and module letters come from datagrams: a comma or a line end in them must not
// break the six-field line. Such bytes, every other non-printable byte and the backslash
// itself (so the escape is unambiguous) are written as \xNN; ordinary text is unchanged.
std::string field_text(const char *p, size_t max) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < max && p[i]; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c >= 0x7F || c == ',' || c == '\\') {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string char_text(char c) {
    const char s[2] = {c, '\0'};
    return c ? field_text(s, 1) : std::string("\\x00");
}

}  // namespace

void status_files_hold(bool held) { R().files_held = held; }

void print_status_file() {
    const char *path = cfg().STATUS_FILE;
    status_json_changed();
    if (R().files_held || !path[0]) return;  // not ours yet, or none asked for
    // Written beside the file and renamed over it, so a reader never finds it half written
    // or empty in the middle of a rewrite.
    const std::string tmp = std::string(path) + ".tmp";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        const int err = errno;
        if (fd >= 0) close(fd);
        log_line("Failed to create status file %s: %s\n", path, std::strerror(err));
        return;
    }
    struct tm tm;
    clock_local(wall_now(), &tm);
    const int mon = tm.tm_mon + 1, day = tm.tm_mday, yy = tm.tm_year % 100;
    for (const auto &kv : L().dongle_users) {
        const dongle_user &in = *kv.second;
        const std::string client = char_text(kind_letter(in.kind));
        fprintf(f, "%s,%s,%s,%s,%02d%02d%02d,%02d:%02d:%02d\n", client.c_str(), field_text(in.call, 8).c_str(),
                client.c_str(), peer_host(in.addr).c_str(), mon, day, yy, tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    for (const link_record &r : all_links()) {
        if (r.connected != 1) continue;
        char ip[PEER_TEXT_MAX];
        peer_host_text(r.remote_addr, ip);
        fprintf(f, "%s,%s,%s,%s,%02d%02d%02d,%02d:%02d:%02d\n", char_text(r.local_module).c_str(),
                field_text(r.remote_call, 8).c_str(), char_text(r.remote_module).c_str(), ip, mon, day, yy, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
    }
    // A link lost and being tried again: "retrying" where the address would be, and when
    // the next try goes out (while a try is out, now).
    for (int i = 0; i < 3; ++i) {
        if (!relink_retrying(i)) continue;
        const retry_record &w = L().modules[i].retry;
        struct tm at = tm;
        if (w.next_try_ms && !link_in_use(link_of(i))) clock_local(wall_at(w.next_try_ms), &at);
        fprintf(f, "%c,%s,%s,retrying,%02d%02d%02d,%02d:%02d:%02d\n", 'A' + i, field_text(w.call, 8).c_str(),
                char_text(w.module).c_str(), at.tm_mon + 1, at.tm_mday, at.tm_year % 100, at.tm_hour, at.tm_min,
                at.tm_sec);
    }
    bool written = fflush(f) == 0 && !ferror(f);
    int err = errno;
    fclose(f);
    if (written && rename(tmp.c_str(), path) != 0) {
        written = false;
        err = errno;
    }
    if (!written) {
        unlink(tmp.c_str());
        log_line("Failed to create status file %s: %s\n", path, std::strerror(err));
    }
}
