// SPDX-License-Identifier: GPL-2.0-or-later
// The access list's reader: any text is taken or refused with a line and a reason, and every
// rule taken can be matched.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/access_list.h"

namespace {

void fail(const char *what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    access_list list;
    access_fault fault;
    if (!access_parse(text, list, fault)) {
        if (fault.line_no < 1 || fault.reason.empty()) fail("a refusal without its line or reason");
        return 0;
    }
    peer_addr v4, v6;
    (void)peer_parse("203.0.113.7", 30001, v4);
    (void)peer_parse("2001:db8::7", 30001, v6);
    int last_line = 0;
    for (const access_rule &r : list.rules) {
        if (r.line_no <= last_line) fail("rules out of line order");
        last_line = r.line_no;
        if (r.is_address ? r.prefix < 0 || r.prefix > (r.net.family == AF_INET ? 32 : 128) : r.pattern.empty())
            fail("a rule without its pattern");
    }
    (void)access_decide(list, "K1BAD  B", 8, &v4);
    (void)access_decide(list, text.data(), text.size() < 8 ? text.size() : 8, &v6);
    return 0;
}
