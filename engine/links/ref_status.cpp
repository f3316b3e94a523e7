// SPDX-License-Identifier: GPL-2.0-or-later
#include "links/ref_status.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/log.h"
#include "core/log_limit.h"
#include "core/net.h"
#include "core/state.h"
#include "links/dongles.h"
#include "links/state.h"

namespace {

// At most this many entries go into one reply datagram, so a page stays below 1024 bytes.
constexpr int PAGE_ENTRIES = 39;

constexpr int LIST_HEAD = 8;  // linked repeaters and user list
constexpr int LIST_ENTRY = 20;
constexpr int LH_HEAD = 10;
constexpr int LH_ENTRY = 24;

// Replies a user may have: a few pages a second, and a small burst for the client that
// asks for everything as it connects. Requests beyond that go unanswered.
constexpr int64_t STATUS_PAGE_MS = 333;
constexpr int STATUS_PAGE_BURST = 6;

const unsigned char LINKED_FIXED[8] = {0x50, 0x04, 0x32, 0x4D, 0x9F, 0xDB, 0x0E, 0x00};
const unsigned char USER_FIXED[8] = {0x0D, 0x4D, 0x37, 0x4D, 0x6F, 0x98, 0x04, 0x00};
const unsigned char DATE_FIXED[4] = {0xB5, 0xAE, 0x37, 0x4D};

void put16(unsigned char *p, unsigned v) {
    p[0] = static_cast<unsigned char>(v & 0xFF);
    p[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}

void put32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

// The REF length word of a status reply: the length, its high bits under the 0xC0 mark.
void length_word(unsigned char *p, int len) {
    p[0] = static_cast<unsigned char>(len & 0xFF);
    p[1] = static_cast<unsigned char>(0xC0 | ((len >> 8) & 0x1F));
}

// Copies a callsign text of up to 8 bytes; a shorter one ends with zero bytes.
void put_call(unsigned char *p, const char *call, size_t n) {
    std::memset(p, 0, n);
    std::memcpy(p, call, strnlen(call, n));
}

// A reply page on its way to the user who asked.
struct reply_page {
    const datagram &to;
    unsigned char b[1024];
};

void send_reply(reply_page &p, int len) {
    length_word(p.b, len);
    reply_to(p.to, p.b, static_cast<size_t>(len));
}

// status_due_ms runs ahead of the clock by the pages sent, and back at the rate: a user may
// be ahead by at most a burst.
bool within_rate(const dongle_user &in, int64_t now) {
    return in.status_due_ms - now <= (STATUS_PAGE_BURST - 1) * STATUS_PAGE_MS;
}

void charge(dongle_user &in, int64_t now, int pages) {
    dongle_status_due(in, (in.status_due_ms > now ? in.status_due_ms : now) + pages * STATUS_PAGE_MS);
}

// A reply of one item: its type, four bytes and a text, ended by a zero byte.
int item_reply(reply_page &pg, ref_status_item item, const void *four, const char *text, size_t text_len) {
    unsigned char *b = pg.b;
    b[2] = static_cast<unsigned char>(item);
    b[3] = 0x00;
    std::memcpy(b + 4, four, 4);
    std::memcpy(b + 8, text, text_len);
    b[8 + text_len] = 0;
    send_reply(pg, static_cast<int>(9 + text_len));
    return 1;
}

int version_reply(reply_page &pg) { return item_reply(pg, ref_status_item::version, ENGINE_VERSION, "", 0); }

int date_reply(reply_page &pg) {
    struct tm tm;
    clock_local(wall_now(), &tm);
    char text[64];
    std::snprintf(text, sizeof text, "20%02d/%02d/%02d %02d:%02d:%02d      ", tm.tm_year % 100, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return item_reply(pg, ref_status_item::date, DATE_FIXED, text, 25);
}

int linked_reply(reply_page &pg) {
    unsigned char *b = pg.b;
    int k = 0;
    for (int i = 0; i < 3; ++i) {
        const link_record &r = L().modules[i].link;
        if (r.remote_module == ' ') continue;
        unsigned char *p = b + LIST_HEAD + LIST_ENTRY * k++;
        p[0] = static_cast<unsigned char>('A' + i);
        std::memcpy(p + 1, r.remote_call, 7);
        p[8] = static_cast<unsigned char>(r.remote_module);
        p[9] = p[10] = p[11] = 0;
        std::memcpy(p + 12, LINKED_FIXED, 8);
    }
    if (k == 0) return 0;
    b[2] = 0x05;
    b[3] = 0x01;
    put16(b + 4, static_cast<unsigned>(3 - k));
    put16(b + 6, 3);
    send_reply(pg, LIST_HEAD + LIST_ENTRY * k);
    return 1;
}

int users_reply(reply_page &pg) {
    unsigned char *b = pg.b;
    const unsigned total = static_cast<unsigned>(L().dongle_users.size());
    b[2] = 0x06;
    b[3] = 0x00;
    put16(b + 6, total);
    unsigned pos = 0;
    int k = 0, pages = 0;
    for (const auto &kv : L().dongle_users) {
        const dongle_user &in = *kv.second;
        unsigned char *p = b + LIST_HEAD + LIST_ENTRY * k++;
        p[0] = static_cast<unsigned char>(in.mod);
        put_call(p + 1, in.call, 8);
        p[9] = p[10] = p[11] = 0;
        std::memcpy(p + 12, USER_FIXED, 8);
        ++pos;
        if (k == PAGE_ENTRIES) {
            put16(b + 4, pos - k);
            send_reply(pg, LIST_HEAD + LIST_ENTRY * k);
            ++pages;
            k = 0;
        }
    }
    if (k == 0) return pages;
    put16(b + 4, total - k);
    send_reply(pg, LIST_HEAD + LIST_ENTRY * k);
    return pages + 1;
}

int lh_reply(reply_page &pg) {
    const last_heard_table &t = E().last_heard;
    unsigned char *b = pg.b;
    b[2] = 0x07;
    b[3] = 0x00;
    put32(b + 6, static_cast<uint32_t>(wall_now()));
    int k = 0, pages = 0;
    for (int i = 0; i < t.count; ++i) {
        const heard_entry &h = t.entries[i];
        unsigned char *p = b + LH_HEAD + LH_ENTRY * k++;
        put_call(p, h.call, 8);
        put_call(p + 8, h.rpt, 8);
        put32(p + 16, static_cast<uint32_t>(h.when));
        std::memset(p + 20, 0, 4);
        if (k == PAGE_ENTRIES) {
            put16(b + 4, static_cast<unsigned>(k));
            send_reply(pg, LH_HEAD + LH_ENTRY * k);
            ++pages;
            k = 0;
        }
    }
    if (k == 0) return pages;
    put16(b + 4, static_cast<unsigned>(k));
    send_reply(pg, LH_HEAD + LH_ENTRY * k);
    return pages + 1;
}

}  // namespace

void ref_status_request(const datagram &d, ref_status_item item) {
    const char *what = nullptr;
    switch (item) {
    case ref_status_item::last_heard: what = "LH list"; break;
    case ref_status_item::linked: what = "linked repeaters list"; break;
    case ref_status_item::users: what = "connected user list"; break;
    case ref_status_item::date: what = "date"; break;
    case ref_status_item::version: what = "version"; break;
    }
    // Replies go only to a DONGLE-p user at the address and port it logged in from (or
    // moved to with its keepalives): a request with a forged sender gets nothing.
    dongle_user *in = dongle_at(d.from);
    if (!in || in->kind != dongle_kind::ref || !same_peer(in->addr, d.from)) return;
    const std::string sender = peer_host(d.from);
    const int64_t now = clock_ms();
    if (!within_rate(*in, now)) {
        log_line_limited(d.from, "Remote station %s %s asks too often, not answered\n", in->call, sender.c_str());
        return;
    }
    log_line("Remote station %s %s requested %s\n", in->call, sender.c_str(), what);

    reply_page pg{d, {}};
    int pages = 0;
    switch (item) {
    case ref_status_item::version: pages = version_reply(pg); break;
    case ref_status_item::date: pages = date_reply(pg); break;
    case ref_status_item::linked: pages = linked_reply(pg); break;
    case ref_status_item::users: pages = users_reply(pg); break;
    case ref_status_item::last_heard: pages = lh_reply(pg); break;
    }
    // Asking costs a page even when there is nothing to send.
    charge(*in, now, pages > 0 ? pages : 1);
}
