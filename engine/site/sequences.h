// SPDX-License-Identifier: GPL-2.0-or-later
// ANNOUNCE_DIR/voice/sequences: which recorded phrases, in which order, make up each
// announcement ("linked = linked_to {call} {module}"), so any language's word order works.
// A reader from text to values and problems; it needs no engine.
#pragma once

#include <string>
#include <vector>

#include "core/phrase_name.h"

// The announcements a voice set can speak.
enum class sequence_kind { linked, already_linked, unlinked, already_unlinked, failed_linked, id, time };
constexpr int SEQUENCE_KINDS = 7;
const char *sequence_kind_name(sequence_kind k);

// One item of a sequence: a phrase of the voice set, or a value spoken from phrases.
enum class item_kind { phrase, call, module, hour, minute };
struct sequence_item {
    item_kind kind = item_kind::phrase;
    char name[PHRASE_NAME_MAX + 1]{};  // the phrase: voice/NAME.dat
};

struct sequence {
    bool given = false;  // a line names it
    bool bad = false;    // its line could not be taken: the fixed file plays
    int line = 0;
    std::vector<sequence_item> items;
};

struct sequence_table {
    sequence of[SEQUENCE_KINDS];
};

struct sequence_problem {
    int line;
    std::string what;
};

// Reads the text of a sequences file: "#" starts a comment, blank lines are skipped, one
// "NAME = ITEMS" line per announcement, items separated by blanks. A line that cannot be taken
// is a problem with its line number and marks its announcement bad.
sequence_table parse_sequences(const std::string &text, std::vector<sequence_problem> &problems);
