// SPDX-License-Identifier: GPL-2.0-or-later
#include "site/sequences.h"

#include <cstring>
#include <string_view>

#include "core/text.h"

namespace {

// Turns the text of a sequences file into a table with one entry per announcement, plus a list of
// problems. Each line loses its comment and outer blanks, is split at its first "=", has its name
// looked up here and its items parsed word by word. A name's position here is its sequence_kind
// value, so the two orders must agree. A line that fails is reported and reading goes on, which
// leaves the other announcements usable.
const char *const KIND_NAMES[SEQUENCE_KINDS] = {"linked", "already_linked", "unlinked", "already_unlinked",
                                                 "failed_linked", "id", "time"};

struct placeholder {
    const char *text;
    item_kind kind;
};
const placeholder PLACEHOLDERS[] = {
    {"{call}", item_kind::call},
    {"{module}", item_kind::module},
    {"{hour}", item_kind::hour},
    {"{minute}", item_kind::minute},
};

// Which values an announcement has to speak: a link target (or, in id, the site), or the time.
bool has_value(sequence_kind k, item_kind v) {
    // The unlinked, already_unlinked and failed_linked announcements take phrases only; a
    // placeholder in one of them is a problem.
    switch (v) {
    case item_kind::phrase: return true;
    case item_kind::call:
    case item_kind::module: return k == sequence_kind::linked || k == sequence_kind::already_linked || k == sequence_kind::id;
    case item_kind::hour:
    case item_kind::minute: return k == sequence_kind::time;
    }
    return false;
}

// What an item is, or why it cannot be one.
const char *parse_item(std::string_view w, sequence_kind k, sequence_item &out) {
    out = sequence_item{};
    // w must not be empty, as its first character is read unchecked.
    if (w[0] == '{') {
        for (const placeholder &p : PLACEHOLDERS) {
            if (w != p.text) continue;
            if (!has_value(k, p.kind)) return "has no value in this announcement";
            out.kind = p.kind;
            return nullptr;
        }
        return "is an unknown placeholder";
    }
    if (!is_phrase_word(w.data(), w.size())) return "is no phrase name (1 to 32 letters, digits or _)";
    // No terminator is copied: the reset of out zeroed the buffer, and the check above bounds the
    // length.
    std::memcpy(out.name, w.data(), w.size());
    return nullptr;
}

// Shown in a problem: the file may hold any bytes.
std::string shown(std::string_view w) {
    std::string s;
    for (char c : w.substr(0, 40)) s += (c >= ' ' && c <= '~') ? c : '?';
    return w.size() > 40 ? s + "..." : s;
}

}  // namespace

const char *sequence_kind_name(sequence_kind k) { return KIND_NAMES[static_cast<int>(k)]; }

sequence_table parse_sequences(const std::string &text, std::vector<sequence_problem> &problems) {
    sequence_table t;
    text_lines lines(text);
    text_line l;
    while (lines.next(l)) {
        const std::string_view line = trim_blanks(without_comment(l.text));
        if (line.empty()) continue;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            problems.push_back({l.no, "not NAME = PHRASES"});
            continue;
        }
        const std::string name(trim_blanks(line.substr(0, eq)));
        int kind = -1;
        for (int i = 0; i < SEQUENCE_KINDS; ++i)
            if (name == KIND_NAMES[i]) kind = i;
        if (kind < 0) {
            problems.push_back({l.no, "unknown announcement " + shown(name) +
                                          " (linked, already_linked, unlinked, already_unlinked, "
                                          "failed_linked, id or time)"});
            continue;
        }
        sequence &s = t.of[kind];
        if (s.given) {
            problems.push_back({l.no, name + " given again (first on line " + std::to_string(s.line) + ")"});
            s.bad = true;
            s.items.clear();
            continue;
        }
        // Set before the items are read, so a line that fails still counts and a later one for the
        // same name is a duplicate.
        s.given = true;
        s.line = l.no;
        for (const std::string_view w : words_of(line.substr(eq + 1))) {
            sequence_item item;
            if (const char *why = parse_item(w, static_cast<sequence_kind>(kind), item)) {
                problems.push_back({l.no, shown(w) + " " + why});
                s.bad = true;
                // One problem a line: the words after the first wrong one are not looked at.
                break;
            }
            s.items.push_back(item);
        }
        // A line already reported for a wrong first word is not reported again as empty.
        if (!s.bad && s.items.empty()) {
            problems.push_back({l.no, name + " has no phrases"});
            s.bad = true;
        }
        // Phrases read before the wrong word go too, so a bad sequence is never half filled.
        if (s.bad) s.items.clear();
    }
    return t;
}
