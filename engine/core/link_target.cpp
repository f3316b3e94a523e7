// SPDX-License-Identifier: GPL-2.0-or-later
#include "core/link_target.h"

#include <cstring>

namespace {

// The modules a link command can name.
bool is_module(char c) { return c == 'A' || c == 'B' || c == 'C'; }

// Gateway-list keys are upper-cased and hold no spaces; any other character could never
// name a listed system.
bool is_call_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

const char *parse_link_target(const char *text, size_t len, target_form form, link_target &out) {
    const bool local_first = form == target_form::local_first;
    const char *const why = local_first
                                ? "the local module, a system of the gateway list and its module, such as BXRF001A"
                                : "a system of the gateway list and its module, such as XRF001A";
    link_target t;
    if (local_first) {
        if (len == 0 || !is_module(text[0])) return "the local module A, B or C first, such as BXRF001A";
        t.local_module = text[0];
        ++text;
        --len;
    }
    // The callsign's field, then the module.
    if (len < 4 || len > 7 || !is_module(text[len - 1])) return why;
    size_t n = len - 1;
    while (n > 0 && text[n - 1] == ' ') --n;
    if (n < 3) return why;
    for (size_t i = 0; i < n; ++i)
        if (!is_call_char(text[i])) return why;
    std::memset(t.call, ' ', 8);
    std::memcpy(t.call, text, n);
    t.module = text[len - 1];
    out = t;
    return nullptr;
}

std::string link_target_text(const link_target &t) {
    if (t.empty()) return "";
    std::string s;
    if (t.local_module) s += t.local_module;
    const size_t n = std::strlen(t.call);
    size_t end = n;
    while (end > 0 && t.call[end - 1] == ' ') --end;
    return s.append(t.call, end) + t.module;
}
