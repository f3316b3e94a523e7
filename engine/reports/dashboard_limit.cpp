// SPDX-License-Identifier: GPL-2.0-or-later
#include "reports/dashboard_limit.h"

#include <cstring>

namespace {

bool over(const token_failures::entry &e, int64_t now_ms) {
    return e.count == 0 || now_ms - e.since_ms >= TOKEN_FAILURE_WINDOW_MS;
}

bool shut_out(const token_failures::entry &e, int64_t now_ms) {
    return !over(e, now_ms) && e.count >= TOKEN_FAILURES_ALLOWED;
}

// The address's minute of failures, when one is running; for the table or a const one.
template <class Table>
auto find(Table &t, const client_address &a, int64_t now_ms) -> decltype(&t.entries[0]) {
    for (auto &e : t.entries)
        if (!over(e, now_ms) && e.who == a) return &e;
    return nullptr;
}

// A place for a new minute of failures: a free one, else the oldest one not shut out, else
// the oldest.
token_failures::entry &place_for(token_failures &t, int64_t now_ms) {
    token_failures::entry *oldest_open = nullptr, *oldest = nullptr;
    for (token_failures::entry &e : t.entries) {
        if (over(e, now_ms)) return e;
        if (!oldest || e.since_ms < oldest->since_ms) oldest = &e;
        if (!shut_out(e, now_ms) && (!oldest_open || e.since_ms < oldest_open->since_ms)) oldest_open = &e;
    }
    return oldest_open ? *oldest_open : *oldest;
}

}  // namespace

bool operator==(const client_address &a, const client_address &b) {
    return a.v6 == b.v6 && std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

int64_t shut_out_ms(const token_failures &t, const client_address &a, int64_t now_ms) {
    const token_failures::entry *e = find(t, a, now_ms);
    return e && shut_out(*e, now_ms) ? e->since_ms + TOKEN_FAILURE_WINDOW_MS - now_ms : 0;
}

bool count_token_failure(token_failures &t, const client_address &a, int64_t now_ms) {
    token_failures::entry *e = find(t, a, now_ms);
    if (!e) {
        e = &place_for(t, now_ms);
        *e = {a, now_ms, 0};
    }
    ++e->count;
    return e->count == TOKEN_FAILURES_ALLOWED;
}
