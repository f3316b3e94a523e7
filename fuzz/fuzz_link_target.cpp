// SPDX-License-Identifier: GPL-2.0-or-later
// The link-target reader: the first byte's lowest bit picks the form with the local module
// first, the rest is the text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/link_target.h"

namespace {

// A local module is one of the repeater's three; a remote one any a reflector may serve.
bool is_local_module(char c) { return c == 'A' || c == 'B' || c == 'C'; }
bool reflector_module(char c) { return c >= 'A' && c <= 'Z'; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

void fail(const char *what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const target_form form = data[0] & 1 ? target_form::local_first : target_form::remote;
    const char *text = reinterpret_cast<const char *>(data + 1);
    link_target t;
    if (const char *why = parse_link_target(text, size - 1, form, t)) {
        if (!why[0]) fail("a refusal without a reason");
        if (!t.empty()) fail("a refusal that set the target");
        return 0;
    }
    // Taken: a gateway-list key and modules a link command can name, written back as read.
    if (!reflector_module(t.module)) fail("remote module");
    if (form == target_form::local_first ? !is_local_module(t.local_module) : t.local_module != 0) fail("local module");
    if (std::strlen(t.call) != 8) fail("call length");
    const size_t n = std::strcspn(t.call, " ");
    if (n < 3 || n > 6 || std::strspn(t.call + n, " ") != 8 - n) fail("call padding");
    for (size_t i = 0; i < n; ++i)
        if (!((t.call[i] >= 'A' && t.call[i] <= 'Z') || (t.call[i] >= '0' && t.call[i] <= '9'))) fail("call character");
    const size_t at = form == target_form::local_first ? 1 : 0;
    // In either case: the target is kept in upper case.
    for (size_t i = 0; i < n; ++i)
        if (upper(text[at + i]) != t.call[i]) fail("not the text read");
    if (upper(text[size - 2]) != t.module) fail("not the module read");
    return 0;
}
