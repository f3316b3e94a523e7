// SPDX-License-Identifier: GPL-2.0-or-later
#include "impair.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace impair {

namespace {

// Settles what happens to each datagram and when it leaves. lane::arrive() applies outage, loss
// and duplication in that order, then queues each surviving copy with its due time; depart() hands
// a copy back once the caller's clock has reached that time. Datagrams stay put in fixed slots,
// and only slot numbers move between a binary heap, earliest first, and a list of free slots.
// command() edits the settings that the caller passes to arrive(), so a new delay or loss rate
// touches later arrivals, while queued datagrams keep their due time.
constexpr int64_t NS_PER_MS = 1000000;

// 0 and 100 are decided without a draw, so an impairment that is off leaves the random sequence of
// the others unchanged for a given seed.
bool chance(double pct, std::mt19937_64 &rng) {
    if (pct <= 0) return false;
    if (pct >= 100) return true;
    return std::uniform_real_distribution<double>(0, 100)(rng) < pct;
}

int64_t delay_of(const settings &s, std::mt19937_64 &rng) {
    int64_t ns = s.delay_ms * NS_PER_MS;
    if (s.jitter_ms > 0) ns += std::uniform_int_distribution<int64_t>(0, s.jitter_ms * NS_PER_MS)(rng);
    return ns;
}

std::vector<std::string> words_of(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    return w;
}

}  // namespace

bool parse_pct(const std::string &text, double &out) {
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    const double v = strtod(text.c_str(), &end);
    // Written as a negated range so that "nan" fails too, since comparisons with NaN are false.
    // *end catches trailing text such as "5%".
    if (errno || *end || !(v >= 0 && v <= 100)) return false;
    out = v;
    return true;
}

bool parse_ms(const std::string &text, int64_t &out) {
    if (text.empty() || text[0] == '-') return false;
    char *end = nullptr;
    errno = 0;
    const long long v = strtoll(text.c_str(), &end, 10);
    if (errno || *end || v > 60000) return false;
    out = v;
    return true;
}

void lane::arrive(const unsigned char *data, size_t len, int64_t now_ns, const settings &s, std::mt19937_64 &rng) {
    ++n_.received;
    if (s.outage) {
        ++n_.cut;
        return;
    }
    if (chance(s.loss_pct, rng)) {
        ++n_.lost;
        return;
    }
    // The loss draw above covers the datagram as a whole; from here each copy draws its own delay
    // and takes its own slot.
    const int copies = chance(s.duplicate_pct, rng) ? 2 : 1;
    for (int c = 0; c < copies; ++c) {
        int64_t due = now_ns + delay_of(s, rng);
        // If the last one is due at 150 ms and this one draws 130, it is moved to 150, and its
        // higher arrival number keeps it behind.
        if (!s.reorder) due = std::max(due, last_due_);
        // Must come before push(), which takes a free slot without checking that one is left.
        if (queued_ == CAPACITY) {
            ++n_.overflow;
            continue;
        }
        if (c) ++n_.duplicated;
        push(data, len, due);
        // With reorder on, due can be earlier than last_due_; keeping the maximum means that
        // switching reorder off later still lets nothing overtake.
        last_due_ = std::max(last_due_, due);
    }
}

int64_t lane::next_due() const { return queued_ ? slots_[heap_[0]].due : -1; }

bool lane::depart(int64_t now_ns, unsigned char *out, size_t &len) {
    if (!queued_ || slots_[heap_[0]].due > now_ns) return false;
    const int top = heap_[0];
    // The last entry fills the root and sinks to its place. When it was the only one, the heap is
    // now empty and needs no sifting.
    heap_[0] = heap_[--queued_];
    if (queued_) sift_down(0);
    // Only the number is given back; the slot's bytes stay intact until a later push(), so the
    // copy below is still good.
    free_[free_count_++] = top;
    len = static_cast<size_t>(slots_[top].len);
    memcpy(out, slots_[top].data, len);
    ++n_.sent;
    return true;
}

void lane::cut() {
    n_.cut += static_cast<uint64_t>(queued_);
    while (queued_) free_[free_count_++] = heap_[--queued_];
}

void lane::push(const unsigned char *data, size_t len, int64_t due) {
    // First use: the list is filled downwards so that slot 0 is taken first. From then on
    // free_count_ + queued_ equals CAPACITY.
    if (free_count_ < 0) {
        for (int i = 0; i < CAPACITY; ++i) free_[i] = CAPACITY - 1 - i;
        free_count_ = CAPACITY;
    }
    const int at = free_[--free_count_];
    slot &sl = slots_[at];
    sl.due = due;
    sl.order = arrivals_++;
    sl.len = static_cast<int>(std::min(len, static_cast<size_t>(MAX_DATAGRAM)));
    memcpy(sl.data, data, static_cast<size_t>(sl.len));
    heap_[queued_] = at;
    sift_up(queued_++);
}

// Takes positions in the heap, not slot numbers.
bool lane::earlier(int a, int b) const {
    const slot &x = slots_[heap_[a]], &y = slots_[heap_[b]];
    return x.due != y.due ? x.due < y.due : x.order < y.order;
}

void lane::sift_up(int i) {
    while (i > 0) {
        const int parent = (i - 1) / 2;
        if (!earlier(i, parent)) return;
        std::swap(heap_[i], heap_[parent]);
        i = parent;
    }
}

void lane::sift_down(int i) {
    for (;;) {
        int best = i;
        const int l = 2 * i + 1, r = l + 1;
        if (l < queued_ && earlier(l, best)) best = l;
        if (r < queued_ && earlier(r, best)) best = r;
        if (best == i) return;
        std::swap(heap_[i], heap_[best]);
        i = best;
    }
}

std::string stats_line(const lane &up, const lane &down) {
    std::string out;
    const struct {
        const char *name;
        const counters &c;
    } sides[] = {{"up", up.count()}, {"down", down.count()}};
    for (const auto &side : sides) {
        const struct {
            const char *key;
            uint64_t v;
        } fields[] = {{"received", side.c.received}, {"sent", side.c.sent},   {"lost", side.c.lost},
                      {"duplicated", side.c.duplicated}, {"cut", side.c.cut}, {"overflow", side.c.overflow}};
        for (const auto &f : fields) {
            if (!out.empty()) out += ' ';
            out += std::string(side.name) + "_" + f.key + "=" + std::to_string(f.v);
        }
    }
    return out;
}

std::string command(const std::string &line, settings &s, lane &up, lane &down) {
    const std::vector<std::string> w = words_of(line);
    if (w.empty()) return "error: empty command";
    const std::string &verb = w[0];
    auto on_off = [&](bool &flag) -> std::string {
        if (w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
            flag = w[1] == "on";
            return "ok";
        }
        return "error: " + verb + " takes on or off";
    };
    if (verb == "outage") {
        const std::string answer = on_off(s.outage);
        // Tests the resulting setting rather than the answer; repeating "outage on" just finds
        // empty queues.
        if (s.outage) {
            up.cut();
            down.cut();
        }
        return answer;
    }
    if (verb == "reorder") return on_off(s.reorder);
    if (verb == "loss" || verb == "duplicate") {
        double pct;
        if (w.size() != 2 || !parse_pct(w[1], pct)) return "error: " + verb + " takes a percentage 0 to 100";
        (verb == "loss" ? s.loss_pct : s.duplicate_pct) = pct;
        return "ok";
    }
    if (verb == "delay") {
        int64_t d, j = 0;
        // Both numbers are parsed before either is stored, so a bad jitter leaves the old delay in
        // force. Without a second number j stays 0, so "delay 50" also switches jitter off.
        if (w.size() < 2 || w.size() > 3 || !parse_ms(w[1], d) || (w.size() == 3 && !parse_ms(w[2], j)))
            return "error: delay takes MS [JITTER_MS], each 0 to 60000";
        s.delay_ms = d;
        s.jitter_ms = j;
        return "ok";
    }
    if (verb == "stats" && w.size() == 1) return stats_line(up, down);
    return "error: unknown command: " + verb;
}

}  // namespace impair
