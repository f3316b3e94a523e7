// SPDX-License-Identifier: GPL-2.0-or-later
#include "core/log_limit.h"

#include <cstdarg>
#include <cstdio>

#include "core/log.h"
#include "core/state.h"

namespace {

void report(const log_limit_entry &l) {
    // The last line held back, without its line end, stands for all of them.
    std::string msg = l.last;
    if (!msg.empty() && msg.back() == '\n') msg.pop_back();
    log_line("%s (repeated %d times)\n", msg.c_str(), l.held);
}

// Ends the minute of one entry: reports what it held and starts a new minute when it held
// anything (the sender is still at it), else forgets it.
bool minute_over(log_limit_entry &l, int64_t now) {
    if (now - l.since_ms < LOG_LIMIT_SECONDS * 1000) return false;
    if (l.held == 0) return true;
    report(l);
    l.held = 0;
    l.since_ms = now;
    return false;
}

}  // namespace

bool log_line_limited(const peer_addr &from, const char *fmt, ...) {
    Engine &e = E();
    char msg[LOG_LINE_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);

    const int64_t now = clock_ms();
    const log_limit_key key{network_of(from), fmt};
    auto it = e.log_limits.find(key);
    if (it != e.log_limits.end() && minute_over(it->second, now)) {
        e.log_limits.erase(it);
        it = e.log_limits.end();
    }
    if (it == e.log_limits.end()) {
        if (e.log_limits.size() >= LOG_LIMIT_SENDERS) log_limit_sweep();
        if (e.log_limits.size() >= LOG_LIMIT_SENDERS) {
            // Too many senders at once: their lines share one count instead of growing the table.
            ++e.log_limit_others;
            return false;
        }
        e.log_limits.emplace(key, log_limit_entry{now, 0, std::string()});
        log_line("%s", msg);
        return true;
    }
    ++it->second.held;
    it->second.last = msg;
    return false;
}

void log_limit_sweep() {
    Engine &e = E();
    const int64_t now = clock_ms();
    for (auto it = e.log_limits.begin(); it != e.log_limits.end();) {
        if (minute_over(it->second, now))
            it = e.log_limits.erase(it);
        else
            ++it;
    }
    if (e.log_limit_others > 0 && now - e.log_limit_others_since_ms >= LOG_LIMIT_SECONDS * 1000) {
        log_line("%d more refused lines from other senders not shown\n", e.log_limit_others);
        e.log_limit_others = 0;
        e.log_limit_others_since_ms = now;
    }
}
