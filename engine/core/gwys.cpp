// SPDX-License-Identifier: GPL-2.0-or-later
#include "core/gwys.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/resolve.h"
#include "core/state.h"
#include "core/text.h"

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


// What reading the list came to: the lines refused, by number, for --check and for the one
// line an automatic reload logs.
struct list_reading {
    bool quiet = false;  // an automatic reload: one summary line instead of a line each
    std::vector<int> refused;
    config_faults *faults = nullptr;  // for --check: each line refused, as a warning
};

// A host as the list may name one: a numeric address of either family, or a DNS name of
// letters, digits, '-', '_' and '.'; a link-local IPv6 address may name its interface after '%'.
const char *host_problem(const std::string &host) {
    if (host.front() == '[') return "in brackets: write the address without them";
    in_addr a4;
    in6_addr a6;
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return nullptr;
    const std::string bare = host.substr(0, host.find('%'));
    if (inet_pton(AF_INET6, bare.c_str(), &a6) == 1) return nullptr;
    for (char ch : host)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_' && ch != '.')
            return "neither an address nor a host name (letters, digits, '-', '_' and '.')";
    return nullptr;
}

// Opens the list with its log lines and notes what was opened, so the watch compares
// against the very file that was read.
FILE *open_list(const char *path, bool quiet = false) {
    Engine &e = E();
    if (!quiet) log_line("Trying to open file %s\n", path);
    FILE *f = open_text_file(path);
    const int open_errno = errno;
    e.gwys_watched = std::strcmp(path, cfg().GWYS) == 0;
    if (!f) {
        report_open_failure(path, open_errno);
        e.gwys_read = path_signature(path);
        return nullptr;
    }
    struct stat st;
    e.gwys_read = fstat(fileno(f), &st) == 0 ? file_signature_of(st) : path_signature(path);
    if (!quiet) log_line("Opened file %s OK\n", path);
    return f;
}

// Puts the file's entries in the list, saying what the reading said (an automatic reload
// only the lines too long: it sums up the rest in one line).
void read_entries(FILE *f, const char *path, list_reading &r) {
    Engine &e = E();
    std::string text;
    read_text_stream(f, text);
    const gwys_result g = parse_gwys(text, path, cfg().OWNER, [&e](const std::string &call8) { return e.gwy_list.count(call8) > 0; });
    for (const gwys_note &n : g.notes) {
        if (!r.quiet || n.kind == gwys_note::too_long) log_line("%s", n.text.c_str());
        if (r.faults && !n.why.empty()) r.faults->push_back(config_fault{fault_level::warning, path, n.line_no, n.why});
    }
    for (const gwys_line &l : g.entries) e.gwy_list.emplace(l.call, gateway_at(l.host, l.port));
    r.refused = g.refused;
}

void close_list(FILE *f, const list_reading &r) {
    fclose(f);
    if (!r.quiet) log_line("Added %d gateways\n", static_cast<int>(E().gwy_list.size()));
    resolver_list_changed();
}

// The one line of an automatic reload: what was read and which lines were refused.
void summarize_reload(const char *path, const list_reading &r) {
    std::string numbers;
    int shown = 0;
    for (int n : r.refused) {
        if (n <= 0) continue;
        if (++shown > 20) {
            numbers += ", ...";
            break;
        }
        numbers += (numbers.empty() ? "" : ", ") + std::to_string(n);
    }
    const int refused = static_cast<int>(r.refused.size());
    if (refused)
        log_line("Gateway list %s changed, reloaded: %d gateways, %d line%s refused (%s%s); talvex --check names why\n",
                 path, static_cast<int>(E().gwy_list.size()), refused, refused == 1 ? "" : "s",
                 numbers.empty() ? "too long" : "lines ", numbers.c_str());
    else
        log_line("Gateway list %s changed, reloaded: %d gateways\n", path, static_cast<int>(E().gwy_list.size()));
}

}  // namespace

namespace {

// A line not taken: said with its number and why, and counted.
void refuse_line(gwys_result &g, const std::string &path, int line_no, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void refuse_line(gwys_result &g, const std::string &path, int line_no, const char *fmt, ...) {
    g.refused.push_back(line_no);
    char why[LOG_LINE_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why, sizeof why, fmt, ap);
    va_end(ap);
    g.notes.push_back({gwys_note::refused, line_no, "Line " + std::to_string(line_no) + " of " + path + ": " + why + "\n", why});
}

void note(gwys_result &g, gwys_note::kind_t kind, int line_no, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
void note(gwys_result &g, gwys_note::kind_t kind, int line_no, const char *fmt, ...) {
    char text[LOG_LINE_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    g.notes.push_back({kind, line_no, text, {}});
}

}  // namespace

gwys_result parse_gwys(std::string_view text, const std::string &path, const char *owner8,
                       const std::function<bool(const std::string &)> &listed_before) {
    gwys_result g;
    std::string call, host, port;
    std::map<std::string, int> line_of;  // the line each call of this file was taken from
    text_lines lines(text, path, TEXT_LINE_MAX);
    lines.too_long = [&](const std::string &m) {
        g.notes.push_back({gwys_note::too_long, lines.line_no(), m,
                           "longer than " + std::to_string(TEXT_LINE_MAX) + " characters, ignored"});
        g.refused.push_back(0);
    };
    if (lines.byte_order_mark())
        g.notes.push_back({gwys_note::byte_order_mark, 1, path + " begins with a UTF-8 byte-order mark, skipped\n",
                           "the file begins with a UTF-8 byte-order mark, skipped (an editor may have added it)"});
    text_line tl;
    std::string owned;
    while (lines.next(tl)) {
        const int line_no = tl.no;
        // A C string, as the fields are read: a NUL byte ends the line there.
        owned.assign(tl.text);
        char *const line = &owned[0];
        const std::string_view whole(line, std::strlen(line));
        if (!whole.empty() && without_comment(whole).empty()) {
            note(g, gwys_note::comment, line_no, "Comment line:[%s]\n", line);
            continue;
        }
        // As in the configuration: a remark after an entry leaves the entry standing.
        strip_comment(line);
        const char *p = line;
        if (!next_field(p, call)) continue;
        if (call.size() > 8 || call.size() < 3) {
            refuse_line(g, path, line_no, "call [%s] is not 3 to 8 characters, ignored", call.c_str());
            continue;
        }
        char key[9];
        std::memset(key, ' ', 8);
        key[8] = '\0';
        std::memcpy(key, call.data(), call.size());
        for (int i = 0; i < 8; ++i) key[i] = static_cast<char>(toupper(static_cast<unsigned char>(key[i])));
        // The site's own entry in a shared list is expected, not a fault.
        if (owner8 && std::memcmp(key, owner8, 8) == 0) {
            note(g, gwys_note::own, line_no, "Call [%s] will not be loaded\n", key);
            continue;
        }
        if (!next_field(p, host)) {
            refuse_line(g, path, line_no, "call [%s] has no host, ignored", key);
            continue;
        }
        if (host.size() > 64) host.resize(64);
        if (host == "0.0.0.0" || host == "::") {
            refuse_line(g, path, line_no, "call [%s] has host %s, which no system answers on, ignored", key,
                        host.c_str());
            continue;
        }
        if (const char *why = host_problem(host)) {
            refuse_line(g, path, line_no, "call [%s] has host [%s], %s, ignored", key, host.c_str(), why);
            continue;
        }
        if (!next_field(p, port)) {
            refuse_line(g, path, line_no, "call [%s] has no port, ignored", key);
            continue;
        }
        std::string more;
        if (next_field(p, more)) {
            refuse_line(g, path, line_no, "call [%s] has more after its port ([%s]), ignored", key, p - more.size());
            continue;
        }
        // Letters, a sign, nothing but zeros or a number cut to 16 bits would name no port or another.
        const bool digits = port.find_first_not_of("0123456789") == std::string::npos;
        const long port_number = digits && port.size() <= 5 ? std::strtol(port.c_str(), nullptr, 10) : 0;
        if (port_number < 1 || port_number > 65535) {
            refuse_line(g, path, line_no, "call [%s] has port [%s], ignored: %s", key, port.c_str(), PORT_RULE);
            continue;
        }
        const auto first = line_of.find(key);
        if (first != line_of.end()) {
            refuse_line(g, path, line_no, "call [%s] is listed already on line %d, ignored", key, first->second);
            continue;
        }
        if (listed_before && listed_before(key)) {
            refuse_line(g, path, line_no, "call [%s] is listed already, ignored", key);
            continue;
        }
        g.entries.push_back({key, host, static_cast<uint16_t>(port_number)});
        line_of[key] = line_no;
        note(g, gwys_note::added, line_no, "Added Call=[%s], payload=[%s]\n", key, (host + " " + port).c_str());
    }
    return g;
}

gateway_entry gateway_at(const std::string &host, uint16_t port) {
    gateway_entry g;
    g.host = host;
    g.port = port;
    g.proto = listed_protocol(port);
    return g;
}

const char *gwys_file_name() {
    const char *path = cfg().GWYS;
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

bool load_gwys(const char *path, int *refused_lines, config_faults *faults) {
    FILE *f = open_list(path);
    if (!f) return false;
    list_reading r;
    r.faults = faults;
    read_entries(f, path, r);
    close_list(f, r);
    if (refused_lines) *refused_lines = static_cast<int>(r.refused.size());
    return true;
}

namespace {

bool reload(const char *path, bool quiet) {
    Engine &e = E();
    FILE *f = open_list(path, quiet);
    if (!f) {
        log_line("Gateway list %s could not be read, keeping the %d gateways loaded before\n", path,
                static_cast<int>(e.gwy_list.size()));
        return false;
    }
    e.gwy_list.clear();
    list_reading r;
    r.quiet = quiet;
    read_entries(f, path, r);
    close_list(f, r);
    if (quiet) summarize_reload(path, r);
    return true;
}

}  // namespace

bool reload_gwys(const char *path) { return reload(path, false); }

void gwys_watch() {
    Engine &e = E();
    const char *path = cfg().GWYS;
    if (!e.gwys_watched || !path[0]) return;
    if (path_signature(path) == e.gwys_read) return;
    // A fetched list changes daily and holds thousands of systems: one line, not one each.
    (void)reload(path, true);
}
