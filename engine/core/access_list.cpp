// SPDX-License-Identifier: GPL-2.0-or-later
#include "core/access_list.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/log.h"
#include "core/state.h"
#include "core/text.h"

namespace {

// A callsign pattern longer than this is a typo, not a callsign.
constexpr size_t PATTERN_MAX = 16;
// A list of rules is a few lines; a file much bigger is not one.
constexpr long FILE_MAX = 1 << 20;


std::string lower(std::string s) {
    // tolower is defined only for EOF and unsigned char values; where char is signed, a byte above
    // 127 would reach it negative without the inner cast.
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// An address with an optional "/N"; false with why when it is not one.
bool parse_address(const std::string &w, access_rule &r, std::string &why) {
    const size_t slash = w.find('/');
    const std::string host = w.substr(0, slash);
    // An IPv4 address fills only the first 4 of these 16 bytes; the zeros behind it let the whole
    // array be copied for either family.
    unsigned char bytes[16]{};
    if (inet_pton(AF_INET, host.c_str(), bytes) == 1) {
        r.net.family = AF_INET;
    } else if (inet_pton(AF_INET6, host.c_str(), bytes) == 1) {
        r.net.family = AF_INET6;
    } else {
        why = "[" + host + "] is not an IPv4 or IPv6 address";
        return false;
    }
    std::memcpy(r.net.addr, bytes, sizeof bytes);
    const int bits = r.net.family == AF_INET ? 32 : 128;
    r.prefix = bits;
    if (slash != std::string::npos) {
        const std::string n = w.substr(slash + 1);
        if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(n) > bits) {
            why = "prefix length [" + n + "] is not a number from 0 to " + std::to_string(bits);
            return false;
        }
        r.prefix = std::stoi(n);
    }
    // Bits past the prefix are most likely a typo in one or the other: refuse rather than guess.
    peer_addr masked = r.net;
    for (int i = r.prefix; i < bits; ++i) masked.addr[i / 8] &= static_cast<unsigned char>(~(0x80 >> (i % 8)));
    if (masked != r.net) {
        why = "[" + w + "] has address bits set past its prefix length";
        return false;
    }
    return true;
}

bool parse_call_pattern(const std::string &w, access_rule &r, std::string &why) {
    if (w.size() > PATTERN_MAX) {
        why = "callsign pattern [" + w + "] is longer than " + std::to_string(PATTERN_MAX) + " characters";
        return false;
    }
    for (char c : w)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '*' && c != '?') {
            why = "callsign pattern [" + w + "] may hold only letters, digits, * and ?";
            return false;
        }
    r.pattern = w;
    // glob compares bytes exactly and access_call_matches raises only the callsign to upper case,
    // so a pattern kept in lower case would match nothing.
    for (char &c : r.pattern) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return true;
}

// One line: true with has_rule false for a blank or comment line.
bool parse_line(const std::string &raw, access_rule &r, bool &has_rule, std::string &why) {
    has_rule = false;
    const std::vector<std::string_view> words = words_of(without_comment(raw));
    const std::vector<std::string> w(words.begin(), words.end());
    if (w.empty()) return true;
    const std::string verb = lower(w[0]);
    if (verb != "allow" && verb != "deny") {
        why = "[" + w[0] + "] is not allow or deny";
        return false;
    }
    if (w.size() != 2) {
        why = w.size() < 2 ? verb + " needs a callsign pattern or an address" : "one pattern a line";
        return false;
    }
    r.allow = verb == "allow";
    r.text = verb + " " + w[1];
    const std::string &p = w[1];
    r.is_address = p.find_first_of(".:/") != std::string::npos;
    if (!(r.is_address ? parse_address(p, r, why) : parse_call_pattern(p, r, why))) return false;
    has_rule = true;
    return true;
}

// Whether the whole of s fits the pattern p. After a '*' it first lets the star take nothing, and
// at each later mismatch lets it take one character more and tries the rest again. "F4*A" on
// "F4XAYA": the star takes X, A fits but the text goes on, so it grows over A and Y until the last
// A fits. Both texts are bounded by end pointers, as the callsign copy has no terminator.
bool glob(const char *p, const char *p_end, const char *s, const char *s_end) {
    // Back-tracking on the last '*' only: linear enough for patterns of 16 characters.
    const char *star = nullptr, *star_s = nullptr;
    while (s < s_end) {
        if (p < p_end && (*p == '?' || *p == *s)) {
            ++p;
            ++s;
        } else if (p < p_end && *p == '*') {
            star = p++;
            star_s = s;
        } else if (star) {
            p = star + 1;
            s = ++star_s;
        } else {
            return false;
        }
    }
    while (p < p_end && *p == '*') ++p;
    return p == p_end;
}


// Reads and parses the file; false with why (and the line) when it cannot be taken.
bool read_list(const char *path, access_list &out, std::string &why) {
    FILE *f = open_text_file(path);
    if (!f) {
        why = std::string("cannot be read: ") + std::strerror(errno);
        return false;
    }
    std::string text;
    char buf[4096];
    size_t n;
    // Stops soon after the limit is passed, so a huge file costs at most one buffer beyond
    // FILE_MAX in memory.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= static_cast<size_t>(FILE_MAX))
        text.append(buf, n);
    std::fclose(f);
    if (text.size() > static_cast<size_t>(FILE_MAX)) {
        why = "is larger than " + std::to_string(FILE_MAX) + " bytes";
        return false;
    }
    // Invisible in an editor, so named; the lines read as if it were not there.
    if (text_lines(text).byte_order_mark()) log_line("Access list %s begins with a UTF-8 byte-order mark, skipped\n", path);
    access_fault fault;
    if (access_parse(text, out, fault)) return true;
    why = "line " + std::to_string(fault.line_no) + " invalid: " + fault.reason;
    return false;
}

}  // namespace

// Rules read before a faulty line stay in out, which is why access_load and access_watch parse
// into a local list and put it in force only on success.
bool access_parse(const std::string &text, access_list &out, access_fault &fault) {
    out.rules.clear();
    text_lines lines(text);
    text_line tl;
    while (lines.next(tl)) {
        const int line_no = tl.no;
        const std::string line(tl.text);
        // inet_pton stops at a NUL, so an address followed by one and more text would otherwise be
        // taken as if the rest were not there.
        if (line.find('\0') != std::string::npos) {
            fault = {line_no, "holds a NUL byte"};
            return false;
        }
        access_rule r;
        bool has_rule = false;
        std::string why;
        if (!parse_line(line, r, has_rule, why)) {
            fault = {line_no, why};
            return false;
        }
        if (!has_rule) continue;
        r.line_no = line_no;
        out.rules.push_back(r);
    }
    return true;
}

bool access_call_matches(const std::string &pattern, const char *call, size_t call_len) {
    char up[8];
    size_t n = 0;
    // Also keeps the copy within up. A shorter terminated string is fine too, as the loop stops at
    // its NUL or first space before reading further.
    if (call_len > sizeof up) call_len = sizeof up;
    while (n < call_len && call[n] != ' ' && call[n] != '\0') {
        up[n] = static_cast<char>(toupper(static_cast<unsigned char>(call[n])));
        ++n;
    }
    if (n == 0) return false;  // a blank callsign is nobody's
    return glob(pattern.data(), pattern.data() + pattern.size(), up, up + n);
}

bool access_addr_matches(const peer_addr &net, int prefix, const peer_addr &addr) {
    if (net.family != addr.family) return false;
    const int full = prefix / 8, rest = prefix % 8;
    if (std::memcmp(net.addr, addr.addr, static_cast<size_t>(full)) != 0) return false;
    // Needed beyond saving work: at /128 full is 16, and the comparison below would read past the
    // sixteen address bytes.
    if (rest == 0) return true;
    const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (net.addr[full] & mask) == (addr.addr[full] & mask);
}

// Rules are tried in file order, and one whose kind of information is missing is passed over. Each
// hit raises the rule's count, even through a const list, so a call made only to look also shows
// in access_report. The pointer returned is into the list and does not outlive its replacement.
const access_rule *access_decide(const access_list &list, const char *call, size_t call_len, const peer_addr *addr) {
    for (const access_rule &r : list.rules) {
        const bool hit = r.is_address ? addr && access_addr_matches(r.net, r.prefix, *addr)
                                      : call && access_call_matches(r.pattern, call, call_len);
        if (!hit) continue;
        ++r.matches;
        return &r;
    }
    return nullptr;
}

// Allowing is the default, so "allow F4*" alone shuts nobody out; it takes a "deny *" after it.
// That rule in turn does not touch a check by address alone, where callsign rules are passed over,
// nor a blank callsign.
bool access_allows(const char *call, size_t call_len, const peer_addr *addr) {
    const access_list &list = E().access;
    if (list.rules.empty()) return true;
    const access_rule *r = access_decide(list, call, call_len, addr);
    return !r || r->allow;
}

bool call_is_blank(const char *call, size_t len) {
    for (size_t i = 0; i < len; ++i)
        if (call[i] != ' ' && call[i] != '\0') return false;
    return true;
}

bool access_load(const char *path) {
    Engine &e = E();
    e.access = access_list{};
    e.access_read = file_signature{};
    if (!path[0]) return true;
    // Taken before the file is read: a change made during the read then leaves a signature that
    // access_watch finds different, and the file is read again.
    e.access_read = path_signature(path);
    std::string why;
    access_list list;
    if (!read_list(path, list, why)) {
        log_line("ACCESS_LIST %s %s\n", path, why.c_str());
        return false;
    }
    e.access = list;
    log_line("Access list %s: %d rule%s\n", path, static_cast<int>(list.rules.size()),
            list.rules.size() == 1 ? "" : "s");
    return true;
}

bool access_watch() {
    Engine &e = E();
    const char *path = cfg().ACCESS_LIST;
    if (!path[0]) return false;
    const file_signature now = path_signature(path);
    if (now == e.access_read) return false;
    // Stored before the outcome is known, so a faulty file is logged once and tried again only
    // after its next change, not at every call.
    e.access_read = now;
    log_line("Access list %s changed, reloading\n", path);
    access_list list;
    std::string why;
    if (!read_list(path, list, why)) {
        log_line("Access list %s %s; keeping the %d rules read before\n", path, why.c_str(),
                static_cast<int>(e.access.rules.size()));
        return false;
    }
    // Replaces the rules as a whole, so every match count starts again from zero.
    e.access = list;
    log_line("Access list %s: %d rule%s\n", path, static_cast<int>(list.rules.size()),
            list.rules.size() == 1 ? "" : "s");
    return true;
}

std::string access_report() {
    const Engine &e = E();
    if (!cfg().ACCESS_LIST[0]) return "no access list (ACCESS_LIST is not set): everyone is allowed\n";
    std::string out = std::string("access list ") + cfg().ACCESS_LIST + ": " +
                      std::to_string(e.access.rules.size()) + (e.access.rules.size() == 1 ? " rule" : " rules") +
                      ", first match decides\n";
    for (const access_rule &r : e.access.rules)
        out += "line " + std::to_string(r.line_no) + ": " + r.text + " (" + std::to_string(r.matches) + " matched)\n";
    return out;
}
