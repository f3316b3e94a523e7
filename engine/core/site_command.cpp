// SPDX-License-Identifier: GPL-2.0-or-later
#include "core/site_command.h"

#include <cstring>
#include <string>

namespace {

// Converts ASCII letters by range rather than through the locale, so each other byte passes
// through unchanged.
std::string upper(std::string_view w) {
    std::string s(w);
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

bool is_letter_or_digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The phrase a YOUR call " NAME  R" names, in the voice set: the letters and digits between
// the first blank and the R, blanks around them. A radio sends upper case: a letter stays
// one, a longer name is a word or a number, whose files are lower case.
bool air_phrase(const char ur[8], phrase_name &out) {
    // b starts at 7 to leave out the closing R. For "  HOURSR" a stops at 2 and b stays 7, which
    // gives the five characters HOURS.
    size_t a = 1, b = 7;
    while (a < b && ur[a] == ' ') ++a;
    while (b > a && ur[b - 1] == ' ') --b;
    // Seven blanks before the R leave nothing between a and b, so there is no phrase to name.
    if (a == b) return false;
    std::string name = "voice/";
    for (size_t i = a; i < b; ++i) {
        // A blank inside the name is refused here too, since only the outer ones were trimmed; so
        // is a slash or a dot, which keeps the name directly under voice/.
        if (!is_letter_or_digit(ur[i])) return false;
        const char c = ur[i];
        // The length decides the case: "      AR" has b - a of 1 and gives voice/A, while HOURS
        // gives voice/hours. Digits stay as they are.
        name += b - a > 1 && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    // A null return means the name was accepted.
    return parse_phrase_name(name.data(), name.size(), out) == nullptr;
}

// The control grammar: each request's name, its kind, how many words follow and its shape.
struct request_shape {
    const char *name;
    command_kind kind;
    size_t words;
    const char *usage;
};
// The word counts here are what lets read_arguments index its words without checking, so a count
// and its case there must change together. The order is the one control_requests lists. Info, echo
// and script have no entry, so a worded request cannot ask for them.
const request_shape REQUESTS[] = {
    {"status", command_kind::status, 0, "status"},
    {"link", command_kind::link, 2, "link MODULE TARGET"},
    {"unlink", command_kind::unlink, 1, "unlink MODULE"},
    {"reload", command_kind::reload, 0, "reload"},
    {"dongles", command_kind::dongles, 1, "dongles on|off"},
    {"access", command_kind::access, 0, "access"},
    {"record", command_kind::record, 2, "record MODULE NAME"},
};

// The words after the name, read into r.command; false with the fault set.
bool read_arguments(const std::vector<std::string> &w, control_request &r) {
    site_command &c = r.command;
    // Returns false so that a case can record the fault and leave in one statement.
    auto bad = [&](word_fault f, const std::string &word) {
        r.fault = request_fault::bad_word;
        r.word = f;
        r.bad = word;
        return false;
    };
    switch (c.kind) {
    case command_kind::link:
        // A failed parse leaves -1 in the module; parse_control_words then discards the whole
        // command.
        if ((c.module = parse_module_word(w[1])) < 0) return bad(word_fault::module, w[1]);
        if (!parse_target_word(w[2], c.target)) return bad(word_fault::target, w[2]);
        return true;
    case command_kind::unlink:
        if ((c.module = parse_module_word(w[1])) < 0) return bad(word_fault::module, w[1]);
        return true;
    case command_kind::record:
        if ((c.module = parse_module_word(w[1])) < 0) return bad(word_fault::module, w[1]);
        if (parse_phrase_name(w[2].data(), w[2].size(), c.phrase)) return bad(word_fault::name, w[2]);
        return true;
    case command_kind::dongles:
        // Unlike the module and target words, these two must be in lower case.
        if (w[1] != "on" && w[1] != "off") return bad(word_fault::on_off, w[1]);
        c.allow = w[1] == "on";
        return true;
    default: return true;
    }
}

}  // namespace

bool operator==(const site_command &a, const site_command &b) {
    // Fields the kind does not use are compared as well, so two commands are equal only if those
    // hold the same values too.
    return a.kind == b.kind && a.module == b.module && a.target.local_module == b.target.local_module &&
           std::memcmp(a.target.call, b.target.call, sizeof a.target.call) == 0 && a.target.module == b.target.module &&
           a.allow == b.allow && a.script == b.script && a.phrase.voice == b.phrase.voice &&
           std::strcmp(a.phrase.name, b.phrase.name) == 0;
}

std::string call_text(const link_target &t) {
    std::string s(t.call, strnlen(t.call, 8));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

std::string command_line(const site_command &c) {
    // A module outside 0 to 2 is written as A, which keeps the character a valid letter for kinds
    // that carry no module and leave it at -1.
    const std::string module(1, static_cast<char>('A' + (c.module >= 0 && c.module <= 2 ? c.module : 0)));
    switch (c.kind) {
    case command_kind::link: return "link " + module + " " + call_text(c.target) + c.target.module;
    case command_kind::unlink: return "unlink " + module;
    case command_kind::info: return "info " + module;
    case command_kind::echo: return "echo " + module;
    case command_kind::script: return std::string("script ") + c.script;
    case command_kind::dongles: return c.allow ? "dongles on" : "dongles off";
    case command_kind::reload: return "reload";
    case command_kind::access: return "access";
    case command_kind::status: return "status";
    case command_kind::record: return "record " + module + " " + phrase_text(c.phrase);
    case command_kind::none: break;
    }
    return "";
}

int parse_module_word(std::string_view w) {
    // Checked first, so an empty word gives -1 and the index below has a character to read.
    if (w.size() != 1) return -1;
    const char m = upper(w)[0];
    return m >= 'A' && m <= 'C' ? m - 'A' : -1;
}

bool parse_target_word(std::string_view w, link_target &out) {
    const std::string text = upper(w);
    return parse_link_target(text.data(), text.size(), target_form::remote, out) == nullptr;
}

site_command parse_your_call(const char ur[8], int module) {
    site_command c;
    // Tested before the last character is looked at, so a general call gives no command whatever
    // its last two characters are.
    if (std::memcmp(ur, "CQCQCQ", 6) == 0) return c;
    const bool blank0 = ur[0] == ' ';
    const bool has_module = module >= 0 && module <= 2;
    const char last = ur[7];
    // Only the first seven characters are parsed, without the L: "XRF001AL" is read as XRF001A.
    // The kind is set only once the target is accepted.
    if (last == 'L' && has_module && !parse_link_target(ur, 7, target_form::remote, c.target)) {
        c.kind = command_kind::link;
    } else if ((last == 'U' || last == 'I') && blank0 && has_module) {
        c.kind = last == 'U' ? command_kind::unlink : command_kind::info;
    } else if (last == 'E' && has_module && std::memcmp(ur, "       E", 8) == 0) {
        // All seven characters before the E must be blank, whereas unlink and info look only at
        // the first.
        c.kind = command_kind::echo;
    } else if (last == 'X' && blank0 && is_letter_or_digit(ur[6])) {
        // This test comes before the one for D, so "      DX" runs script D. A script belongs to
        // no module, so it returns with module still -1.
        c.kind = command_kind::script;
        c.script = ur[6];
        return c;
    } else if (ur[6] == 'D' && blank0) {
        // "      DF" is no reload: a D before the last character makes it a dongles command.
        if (last != '0' && last != '1') return c;
        c.kind = command_kind::dongles;
        c.allow = last == '1';
        return c;
    } else if (last == 'R' && blank0 && has_module) {
        // A refused name gives a fresh command, so nothing of the attempt is left in it.
        if (!air_phrase(ur, c.phrase)) return site_command{};
        c.kind = command_kind::record;
    } else if (last == 'F' && blank0) {
        c.kind = command_kind::reload;
        return c;
    } else {
        return site_command{};
    }
    // Reached only by link, unlink, info, echo and record, each of which required has_module, so
    // the module is 0 to 2 here.
    c.module = module;
    return c;
}

control_request parse_control_words(const std::vector<std::string> &words) {
    control_request r;
    if (words.empty()) {
        r.fault = request_fault::no_command;
        return r;
    }
    for (const request_shape &s : REQUESTS) {
        if (words[0] != s.name) continue;
        // Set before the words are checked, so a refusal for their count or content can still show
        // the right shape.
        r.usage = s.usage;
        // The extra one is the name itself: "link A" has two words where link needs three.
        if (words.size() != s.words + 1) {
            r.fault = request_fault::word_count;
            return r;
        }
        // read_arguments chooses its case by this kind, so it has to be set before the call.
        r.command.kind = s.kind;
        // Whatever was read before the bad word is dropped, which keeps the kind at none whenever
        // a fault is set.
        if (!read_arguments(words, r)) r.command = site_command{};
        return r;
    }
    r.fault = request_fault::unknown_name;
    return r;
}

control_request parse_control_line(std::string_view line) {
    std::vector<std::string> w;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        // Blanks at the end of the line leave i equal to start, so they add no empty word that
        // would upset the count. A line of blanks alone yields no words and is refused as
        // no_command.
        if (i > start) w.emplace_back(line.substr(start, i - start));
    }
    return parse_control_words(w);
}

std::string control_requests() {
    std::string s;
    const size_t n = sizeof REQUESTS / sizeof REQUESTS[0];
    for (size_t i = 0; i < n; ++i) {
        // The last entry is joined with "or", the ones between with a comma.
        if (i > 0) s += i + 1 == n ? " or " : ", ";
        s += REQUESTS[i].usage;
    }
    return s;
}
