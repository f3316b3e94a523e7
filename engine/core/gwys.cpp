#include "core/gwys.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/log.h"
#include "core/resolve.h"
#include "core/state.h"

namespace {
constexpr const char *PORT_RULE = "a port is a number from 1 to 65535";

// Next field separated by spaces (only the space character separates).
bool next_field(const char *&p, std::string &out) {
    while (*p == ' ') ++p;
    if (!*p) return false;
    const char *start = p;
    while (*p && *p != ' ') ++p;
    out.assign(start, p - start);
    return true;
}

file_signature signature_of(const struct stat &st) {
    file_signature sig;
    sig.exists = true;
    sig.is_directory = S_ISDIR(st.st_mode);
    sig.dev = st.st_dev;
    sig.ino = st.st_ino;
    sig.size = st.st_size;
    sig.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return sig;
}

file_signature path_signature(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? signature_of(st) : file_signature{};
}

// Opens the list with its log lines and notes what was opened, so the watch compares
// against the very file that was read.
FILE *open_list(const char *path) {
    Engine &e = E();
    log_line("Trying to open file %s\n", path);
    FILE *f = open_text_file(path);
    const int open_errno = errno;
    e.gwys_watched = std::strcmp(path, cfg().GWYS) == 0;
    if (!f) {
        report_open_failure(path, open_errno);
        e.gwys_read = path_signature(path);
        return nullptr;
    }
    struct stat st;
    e.gwys_read = fstat(fileno(f), &st) == 0 ? signature_of(st) : path_signature(path);
    log_line("Opened file %s OK\n", path);
    return f;
}

void read_entries(FILE *f, const char *path) {
    Engine &e = E();
    std::string call, host, port;
    text_lines lines(f, path);
    char *const line = lines.line;
    const int &line_no = lines.line_no;
    while (lines.next()) {
        if (std::strchr(line, '#')) {
            log_line("Comment line:[%s]\n", line);
            continue;
        }
        const char *p = line;
        if (!next_field(p, call)) continue;
        if (call.size() > 8 || call.size() < 3) {
            log_line("Invalid call [%s]\n", call.c_str());
            continue;
        }
        char key[9];
        std::memset(key, ' ', 8);
        key[8] = '\0';
        std::memcpy(key, call.data(), call.size());
        for (int i = 0; i < 8; ++i) key[i] = static_cast<char>(toupper(static_cast<unsigned char>(key[i])));
        if (std::memcmp(key, cfg().OWNER, 8) == 0) {
            log_line("Call [%s] will not be loaded\n", key);
            continue;
        }
        if (!next_field(p, host)) {
            log_line("Call [%s] has no host\n", key);
            continue;
        }
        if (host.size() > 64) host.resize(64);
        if (host == "0.0.0.0" || host == "::") {
            log_line("call %s has invalid host %s\n", key, host.c_str());
            continue;
        }
        if (!next_field(p, port)) {
            log_line("Call [%s] has no port\n", key);
            continue;
        }
        // Letters, a sign or nothing but zeros would make a link to no port at all.
        if (port.find_first_not_of("0123456789") != std::string::npos) {
            log_line("call %s has invalid port [%s] on line %d: %s\n", key, port.c_str(), line_no, PORT_RULE);
            continue;
        }
        if (port.size() > 5) {
            log_line("call %s has invalid port [%s]\n", key, port.c_str());
            continue;
        }
        const long port_number = std::strtol(port.c_str(), nullptr, 10);
        // Cut to 16 bits it would name another system's port.
        if (port_number > 65535) {
            log_line("call %s has invalid port [%s] on line %d\n", key, port.c_str(), line_no);
            continue;
        }
        if (port_number == 0) {
            log_line("call %s has invalid port [%s] on line %d: %s\n", key, port.c_str(), line_no, PORT_RULE);
            continue;
        }
        const std::string payload = host + " " + port;
        if (e.gwy_list.count(key)) {
            log_line("Call [%s] is duplicate\n", key);
            continue;
        }
        if (e.gwy_list.emplace(key, gateway_at(host, static_cast<uint16_t>(port_number))).second)
            log_line("Added Call=[%s], payload=[%s]\n", key, payload.c_str());
        else
            log_line("Failed to add: Call=[%s], payload=[%s]\n", key, payload.c_str());
    }
}

void close_list(FILE *f) {
    fclose(f);
    log_line("Added %d gateways\n", static_cast<int>(E().gwy_list.size()));
    resolver_list_changed();
}

}  // namespace

gateway_entry gateway_at(const std::string &host, uint16_t port) {
    gateway_entry g;
    g.host = host;
    g.port = port;
    g.proto = listed_protocol(port);
    return g;
}

bool load_gwys(const char *path) {
    FILE *f = open_list(path);
    if (!f) return false;
    read_entries(f, path);
    close_list(f);
    return true;
}

bool reload_gwys(const char *path) {
    Engine &e = E();
    FILE *f = open_list(path);
    if (!f) {
        log_line("Gateway list %s could not be read, keeping the %d gateways loaded before\n", path,
                static_cast<int>(e.gwy_list.size()));
        return false;
    }
    e.gwy_list.clear();
    read_entries(f, path);
    close_list(f);
    return true;
}

void gwys_watch() {
    Engine &e = E();
    const char *path = cfg().GWYS;
    if (!e.gwys_watched || !path[0]) return;
    if (path_signature(path) == e.gwys_read) return;
    log_line("Gateway list %s changed, reloading\n", path);
    (void)reload_gwys(path);
}
