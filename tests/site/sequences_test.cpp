// SPDX-License-Identifier: GPL-2.0-or-later
// The sequences file: one "NAME = ITEMS" line per announcement, comments and blank lines
// skipped, every line that cannot be taken named with its line number.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "site/sequences.h"

namespace {

// A sequence as text: its items in order, placeholders as written; "bad" or "-" (not given).
std::string shown(const sequence &s) {
    // Tested before bad, so a line refused before its announcement is known shows as "-": "linked
    // linked_to" has no equal sign and leaves linked not given, while "linked = linked_to
    // {target}" shows "bad".
    if (!s.given) return "-";
    if (s.bad) return "bad";
    std::string out;
    for (const sequence_item &it : s.items) {
        // The space goes in only between items, so tabs and runs of blanks in the input come out
        // as one space: "\t{call}  {module} verbunden" is shown as "{call} {module} verbunden".
        if (!out.empty()) out += ' ';
        switch (it.kind) {
        case item_kind::phrase: out += it.name; break;
        case item_kind::call: out += "{call}"; break;
        case item_kind::module: out += "{module}"; break;
        case item_kind::hour: out += "{hour}"; break;
        case item_kind::minute: out += "{minute}"; break;
        }
    }
    return out;
}

}  // namespace

// Each case parses a whole text afresh and checks three things: the sequence of one kind, the
// lines reported, and that the other kinds stay not given.
TEST(Sequences, LinesTakenAndRefused) {
    struct Case {
        const char *name;
        const char *text;
        sequence_kind kind;
        const char *want;
        // Counted from 1, with blank and comment lines included: in "linked = a\n#\nlinked = b\n"
        // the repeat is reported at 3, and the first line is not reported although the sequence
        // turns bad.
        std::vector<int> problem_lines;
    } cases[] = {
        {"the English order", "linked = linked_to {call} {module}\n", sequence_kind::linked,
         "linked_to {call} {module}", {}},
        {"another order, tabs and a comment", "# Deutsch\n\nlinked=\t{call}  {module} verbunden # so\n",
         sequence_kind::linked, "{call} {module} verbunden", {}},
        {"CR LF line ends and a byte-order mark", "\xEF\xBB\xBFid = {call} not_linked\r\n", sequence_kind::id,
         "{call} not_linked", {}},
        {"the time", "time = time_is {hour} hours {minute} minutes\n", sequence_kind::time,
         "time_is {hour} hours {minute} minutes", {}},
        {"an unknown placeholder", "\nlinked = linked_to {target}\n", sequence_kind::linked, "bad", {2}},
        {"a placeholder without a value there", "unlinked = unlinked {call}\n", sequence_kind::unlinked, "bad", {1}},
        {"no equal sign", "linked linked_to\n", sequence_kind::linked, "-", {1}},
        {"an unknown announcement", "linkd = linked_to\nlinked = linked_to\n", sequence_kind::linked, "linked_to", {1}},
        {"no phrases", "failed_linked =   # nothing\n", sequence_kind::failed_linked, "bad", {1}},
        {"a name that is no phrase", "linked = linked_to ../x\n", sequence_kind::linked, "bad", {1}},
        {"given twice", "linked = a\n#\nlinked = b\n", sequence_kind::linked, "bad", {3}},
        {"a line without its end", "already_linked = already_linked {call}", sequence_kind::already_linked,
         "already_linked {call}", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<sequence_problem> problems;
        const sequence_table t = parse_sequences(c.text, problems);
        // The table is indexed by the enum's value, so the kinds must number from 0 up to
        // SEQUENCE_KINDS - 1.
        EXPECT_EQ(shown(t.of[static_cast<int>(c.kind)]), c.want);
        std::vector<int> lines;
        for (const sequence_problem &p : problems) lines.push_back(p.line);
        // Compares the whole list, so a missing, extra or reordered report fails; the wording of a
        // problem is not checked.
        EXPECT_EQ(lines, c.problem_lines);
        // A line must touch no announcement but its own; a misspelt "linkd" may not land in
        // another kind.
        for (int k = 0; k < SEQUENCE_KINDS; ++k) {
            if (k == static_cast<int>(c.kind)) continue;
            EXPECT_EQ(shown(t.of[k]), "-") << sequence_kind_name(static_cast<sequence_kind>(k));
        }
    }
}
