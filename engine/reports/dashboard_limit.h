// SPDX-License-Identifier: GPL-2.0-or-later
// Clients that keep sending the dashboard a missing or wrong token: five such requests from
// one address within a minute shut it out for the rest of that minute. The table is fixed in
// size, so a stranger with many addresses cannot grow it; when it is full, the address whose
// minute began longest ago gives up its place, one already shut out only when all are.
#pragma once

#include <cstdint>

// A client's address without its port; IPv4 in the first four bytes.
struct client_address {
    unsigned char bytes[16] = {};
    bool v6 = false;
};
bool operator==(const client_address &a, const client_address &b);

constexpr int TOKEN_FAILURES_ALLOWED = 5;
constexpr int64_t TOKEN_FAILURE_WINDOW_MS = 60000;
constexpr int TOKEN_FAILURE_ADDRESSES = 64;

struct token_failures {
    struct entry {
        client_address who;
        int64_t since_ms = 0;  // the first failure of its minute
        int count = 0;         // 0: a free place
    };
    entry entries[TOKEN_FAILURE_ADDRESSES];
};

// How long from now_ms the address stays shut out; 0 when it may ask.
int64_t shut_out_ms(const token_failures &t, const client_address &a, int64_t now_ms);
// Counts one failure of the address; true when this one shut it out.
bool count_token_failure(token_failures &t, const client_address &a, int64_t now_ms);
