#include "links/ref_status.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/log.h"
#include "core/log_limit.h"
#include "core/net.h"
#include "core/state.h"

namespace {

constexpr unsigned char REQ_VERSION = 0x03;
constexpr unsigned char REQ_LINKED = 0x05;
constexpr unsigned char REQ_USERS = 0x06;
constexpr unsigned char REQ_LH = 0x07;
constexpr unsigned char REQ_DATE = 0x08;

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

void send_reply(int len) {
    Engine &e = E();
    length_word(e.readBuffer2, len);
    send_to(e.ref_g2_sock, e.readBuffer2, len, e.fromDst4);
}

// status_due_ms runs ahead of the clock by the pages sent, and back at the rate: a user may
// be ahead by at most a burst.
bool within_rate(const inbound &in, int64_t now) {
    return in.status_due_ms - now <= (STATUS_PAGE_BURST - 1) * STATUS_PAGE_MS;
}

void charge(inbound &in, int64_t now, int pages) {
    in.status_due_ms = (in.status_due_ms > now ? in.status_due_ms : now) + pages * STATUS_PAGE_MS;
}

int version_reply() {
    unsigned char *b = E().readBuffer2;
    b[2] = 0x03;
    b[3] = 0x00;
    std::memcpy(b + 4, ENGINE_VERSION, 4);
    b[8] = 0;
    send_reply(9);
    return 1;
}

int date_reply() {
    unsigned char *b = E().readBuffer2;
    struct tm tm;
    clock_local(clock_now(), &tm);
    b[2] = 0x08;
    b[3] = 0x00;
    std::memcpy(b + 4, DATE_FIXED, 4);
    char text[64];
    std::snprintf(text, sizeof text, "20%02d/%02d/%02d %02d:%02d:%02d      ", tm.tm_year % 100, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::memcpy(b + 8, text, 25);
    b[33] = 0;
    send_reply(34);
    return 1;
}

int linked_reply() {
    Engine &e = E();
    unsigned char *b = e.readBuffer2;
    int k = 0;
    for (int i = 0; i < 3; ++i) {
        const link_record &r = e.to_remote_g2[i];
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
    send_reply(LIST_HEAD + LIST_ENTRY * k);
    return 1;
}

int users_reply() {
    Engine &e = E();
    unsigned char *b = e.readBuffer2;
    const unsigned total = static_cast<unsigned>(e.inbound_list.size());
    b[2] = 0x06;
    b[3] = 0x00;
    put16(b + 6, total);
    unsigned pos = 0;
    int k = 0, pages = 0;
    for (const auto &kv : e.inbound_list) {
        const inbound &in = *kv.second;
        unsigned char *p = b + LIST_HEAD + LIST_ENTRY * k++;
        p[0] = static_cast<unsigned char>(in.mod);
        put_call(p + 1, in.call, 8);
        p[9] = p[10] = p[11] = 0;
        std::memcpy(p + 12, USER_FIXED, 8);
        ++pos;
        if (k == PAGE_ENTRIES) {
            put16(b + 4, pos - k);
            send_reply(LIST_HEAD + LIST_ENTRY * k);
            ++pages;
            k = 0;
        }
    }
    if (k == 0) return pages;
    put16(b + 4, total - k);
    send_reply(LIST_HEAD + LIST_ENTRY * k);
    return pages + 1;
}

int lh_reply() {
    Engine &e = E();
    unsigned char *b = e.readBuffer2;
    const uint32_t now = static_cast<uint32_t>(clock_now());
    b[2] = 0x07;
    b[3] = 0x00;
    put32(b + 6, now);
    int k = 0, pages = 0;
    for (auto it = e.dt_lh_list.rbegin(); it != e.dt_lh_list.rend(); ++it) {
        const std::string &key = it->first;
        unsigned char *p = b + LH_HEAD + LH_ENTRY * k++;
        put_call(p, it->second.c_str(), 8);
        const size_t eq = key.find('=');
        if (eq == std::string::npos) {
            std::memcpy(p + 8, "ERROR   ", 8);
            put32(p + 16, now);
        } else {
            put_call(p + 8, key.c_str() + eq + 1, 8);
            put32(p + 16, static_cast<uint32_t>(std::strtoll(key.c_str(), nullptr, 10)));
        }
        std::memset(p + 20, 0, 4);
        if (k == PAGE_ENTRIES) {
            put16(b + 4, static_cast<unsigned>(k));
            send_reply(LH_HEAD + LH_ENTRY * k);
            ++pages;
            k = 0;
        }
    }
    if (k == 0) return pages;
    put16(b + 4, static_cast<unsigned>(k));
    send_reply(LH_HEAD + LH_ENTRY * k);
    return pages + 1;
}

}  // namespace

void ref_status_request(const char *sender) {
    Engine &e = E();
    const unsigned char *b = e.readBuffer2;
    if (b[0] != 0x04 || b[1] != 0xC0 || b[3] != 0x00) return;
    const unsigned char type = b[2];
    const char *what = nullptr;
    switch (type) {
    case REQ_LH: what = "LH list"; break;
    case REQ_LINKED: what = "linked repeaters list"; break;
    case REQ_USERS: what = "connected user list"; break;
    case REQ_DATE: what = "date"; break;
    case REQ_VERSION: what = "version"; break;
    default: return;
    }
    // Replies go only to a DONGLE-p user at the address and port it logged in from (or
    // moved to with its keepalives): a request with a forged sender gets nothing.
    auto it = e.inbound_list.find(sender);
    if (it == e.inbound_list.end()) return;
    inbound &in = *it->second;
    if (in.client != 'p' || !same_peer(in.addr, e.fromDst4)) return;
    const int64_t now = clock_ms();
    if (!within_rate(in, now)) {
        traceit_limited(sender, "Remote station %s %s asks too often, not answered\n", in.call, sender);
        return;
    }
    traceit("Remote station %s %s requested %s\n", in.call, sender, what);

    int pages = 0;
    switch (type) {
    case REQ_VERSION: pages = version_reply(); break;
    case REQ_DATE: pages = date_reply(); break;
    case REQ_LINKED: pages = linked_reply(); break;
    case REQ_USERS: pages = users_reply(); break;
    case REQ_LH: pages = lh_reply(); break;
    default: break;
    }
    // Asking costs a page even when there is nothing to send.
    charge(in, now, pages > 0 ? pages : 1);
}
