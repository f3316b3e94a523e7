// SPDX-License-Identifier: GPL-2.0-or-later
// The command language: the air's YOUR call, talvexctl's words and the dashboard's body
// read into one site command value, by the same module and target rules.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_text.h"
#include "core/site_command.h"
#include "reports/dashboard_api.h"

namespace {

// Table-driven tests that hold the command language's parsers to one another. Each row pairs input
// text with an expected site_command, fault or message, and a loop feeds it to the front ends:
// parse_your_call, parse_control_words, parse_control_line and read_command. command_line turns a
// command back into text, which serves both for failure messages and for checking that a written
// command reads back as itself. Refusals are compared by fault code and by the exact words shown
// to the user. The closing test replaces the rows with random lines.
site_command link_to(int module, const char *call, char to) {
    site_command c;
    c.kind = command_kind::link;
    c.module = module;
    // The letter is joined to the call without padding, so "XRF001" and 'A' give the word
    // "XRF001A". A failed EXPECT is recorded but does not return, so the caller still gets a
    // command back.
    EXPECT_TRUE(parse_target_word(std::string(call) + to, c.target));
    return c;
}
// parse_phrase_name returns null for success and a reason otherwise. The phrase here is whatever
// that parser stores, so a row built with this proves that the front ends agree with it; the
// literal spelling is pinned down in YourCallGrammar.
site_command record(int module, const char *name) {
    site_command c;
    c.kind = command_kind::record;
    c.module = module;
    EXPECT_EQ(parse_phrase_name(name, std::strlen(name), c.phrase), nullptr) << name;
    return c;
}
// The default of -1 means no module. Commands that concern no module must carry it even if the
// call came in on one: the "allow dongles" row arrives on module 2 and still expects -1.
site_command of_kind(command_kind k, int module = -1, bool allow = false) {
    site_command c;
    c.kind = k;
    c.module = module;
    c.allow = allow;
    return c;
}

// The kind travels beside the body because the body does not name it: unlink's is just
// {"module":"B"}.
struct Body {
    command_kind kind;  // the request's: link, unlink or record
    const char *type;
    const char *body;
};
const char *const JSON = "application/json";
const char *const FORM = "application/x-www-form-urlencoded";

// The same command from each front end that has it is the same value.
TEST(SiteCommand, EveryFrontEndReadsTheSameCommandIntoTheSameValue) {
    // The air module is a number, 0 to 2 for A to C and -1 for none. An empty dashboard column
    // means that check is skipped for the row.
    struct Row {
        const char *what;
        const char *ur;  // the air's YOUR call
        int air_module;
        std::vector<std::string> words;  // talvexctl's
        std::optional<Body> dashboard;
        site_command want;
    };
    // The YOUR call has fixed columns and the other forms do not. "K1ABC BL" is the call padded to
    // six characters, then B, then L for link; talvexctl writes the same target as "k1abcb", and
    // the form body's %20 decodes to "k1abc b". All three must come out as K1ABC, module B.
    const Row rows[] = {
        {"link A to XRF001A", "XRF001AL", 0, {"link", "A", "XRF001A"},
         Body{command_kind::link, JSON, R"({"module":"A","target":"XRF001A"})"}, link_to(0, "XRF001", 'A')},
        {"a short callsign, in lower case where the text allows it", "K1ABC BL", 2, {"link", "c", "k1abcb"},
         Body{command_kind::link, FORM, "target=k1abc%20b&module=c"}, link_to(2, "K1ABC", 'B')},
        {"a short callsign padded where the text allows it", "REF01 CL", 1, {"link", "B", "ref01c"},
         Body{command_kind::link, JSON, R"({"module":"b","target":"REF01 C"})"}, link_to(1, "REF01", 'C')},
        {"unlink B", "       U", 1, {"unlink", "b"}, Body{command_kind::unlink, JSON, R"({"module":"B"})"},
         of_kind(command_kind::unlink, 1)},
        {"forbid dongles", "      D0", -1, {"dongles", "off"}, std::nullopt, of_kind(command_kind::dongles, -1, false)},
        {"allow dongles", "      D1", 2, {"dongles", "on"}, std::nullopt, of_kind(command_kind::dongles, -1, true)},
        {"reload the gateway list", "       F", -1, {"reload"}, std::nullopt, of_kind(command_kind::reload)},
        {"record the letter A on B", "      AR", 1, {"record", "b", "voice/A"},
         Body{command_kind::record, JSON, R"({"module":"B","name":"voice/A"})"}, record(1, "voice/A")},
        {"record a word: lower case from the air", " HOURS R", 0, {"record", "A", "voice/hours"},
         Body{command_kind::record, FORM, "name=voice%2Fhours&module=a"}, record(0, "voice/hours")},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        const site_command air = parse_your_call(r.ur, r.air_module);
        EXPECT_EQ(air, r.want) << command_line(air);
        const control_request ctl = parse_control_words(r.words);
        // The fault is checked apart from the command, which carries no reason of its own.
        EXPECT_EQ(ctl.fault, request_fault::none);
        EXPECT_EQ(ctl.command, r.want) << command_line(ctl.command);
        if (r.dashboard) {
            const command_reading d = read_command(r.dashboard->kind, r.dashboard->type, r.dashboard->body);
            EXPECT_TRUE(d.ok) << d.problem;
            EXPECT_EQ(d.command.command, r.want) << command_line(d.command.command);
        }
        // And the control socket's line as talvexctl writes it.
        EXPECT_EQ(parse_control_line(command_line(r.want)).command, r.want) << command_line(r.want);
    }
}

// A wrong module or target is refused with the same words by talvexctl's grammar and the dashboard.
TEST(SiteCommand, FrontEndsRefuseAModuleOrTargetByOneRule) {
    struct Row {
        const char *module, *target;
        word_fault fault;
        const char *text;
    };
    // Rows with a bad module have a good target and the reverse, so each row can fail for one
    // reason only. "XRF0001A" has seven characters before its module letter, one more than a call
    // may take. A control byte in the module must come out as the four visible characters \x01.
    const Row rows[] = {
        {"D", "XRF001A", word_fault::module, "invalid module D: A, B or C"},
        {"ab", "XRF001A", word_fault::module, "invalid module ab: A, B or C"},
        {"\x01", "XRF001A", word_fault::module, "invalid module \\x01: A, B or C"},
        {"B", "XRF001D", word_fault::target, "invalid target: a callsign and a module letter, as XRF001A"},
        {"B", "XRF0001A", word_fault::target, "invalid target: a callsign and a module letter, as XRF001A"},
        {"B", "XR/01A", word_fault::target, "invalid target: a callsign and a module letter, as XRF001A"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.module) + " " + r.target);
        const control_request ctl = parse_control_words({"link", r.module, r.target});
        EXPECT_EQ(ctl.fault, request_fault::bad_word);
        EXPECT_EQ(ctl.word, r.fault);
        // A refused request has to leave the kind at none, so a caller that overlooks the fault
        // finds no command to run.
        EXPECT_EQ(ctl.command.kind, command_kind::none);
        EXPECT_EQ(word_fault_text(ctl.word, ctl.bad), r.text);
        const std::string body = std::string("{\"module\":\"") + (r.module[0] == 1 ? "\\u0001" : r.module) +
                                 "\",\"target\":\"" + r.target + "\"}";
        const command_reading d = read_command(command_kind::link, JSON, body);
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(d.problem, r.text);
    }
}

// A phrase name is refused with the same words by talvexctl's grammar and the dashboard,
// and nothing is armed: no other path can be named.
TEST(SiteCommand, FrontEndsRefuseAPhraseNameByOneRule) {
    // The long name has 26 letters and 7 digits, 33 characters, which is just over the limit of
    // 32. "voice/" alone fails differently from a bad character: the prefix is accepted and
    // nothing is left after it.
    struct Row {
        const char *name;
        const char *text;
    } rows[] = {
        {"../linked", "invalid name ../linked: only letters, digits and _, optionally after voice/"},
        {"voice/../A", "invalid name voice/../A: only letters, digits and _, optionally after voice/"},
        {"/etc/x", "invalid name /etc/x: only letters, digits and _, optionally after voice/"},
        {"voice/", "invalid name voice/: no name: 1 to 32 letters, digits or _"},
        {"abcdefghijklmnopqrstuvwxyz0123456", "invalid name abcdefghijklmnopqrstuvwxyz0123456: longer than 32 characters"},
        {"a\x01", "invalid name a\\x01: only letters, digits and _, optionally after voice/"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string name = r.name;
        const control_request ctl = parse_control_words({"record", "B", name});
        EXPECT_EQ(ctl.fault, request_fault::bad_word);
        EXPECT_EQ(ctl.word, word_fault::name);
        EXPECT_EQ(ctl.command.kind, command_kind::none);
        EXPECT_EQ(word_fault_text(ctl.word, ctl.bad), r.text);
        // The library escapes the control byte when it dumps the body, so no row needs special
        // handling here.
        const nlohmann::json body = {{"module", "B"}, {"name", name}};
        const command_reading d = read_command(command_kind::record, JSON, body.dump());
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(d.problem, r.text);
    }
}

// What the YOUR call's characters make a command of, whoever may give it.
TEST(SiteCommand, YourCallGrammar) {
    struct Row {
        const char *ur;
        int module;
        const char *want;  // command_line of the command; "" for none
    };
    const Row rows[] = {
        {"XRF123CL", 1, "link B XRF123C"},
        {"XRF123CL", -1, ""},  // a link needs a module of ours
        {"XRF123DL", 1, ""},
        {"XRF123 L", 1, ""},
        {"CQCQCQCL", 1, ""},
        {"       U", 2, "unlink C"},
        {" ABCDEFU", 0, "unlink A"},  // only the first and last characters count
        {"A      U", 0, ""},
        {"       U", -1, ""},
        {" XYZ12QI", 1, "info B"},
        {"       I", -1, ""},
        {"       E", 0, "echo A"},
        {"      AE", 0, ""},
        {"       E", -1, ""},
        {"      7X", -1, "script 7"},
        {"      zX", 1, "script z"},
        {"      .X", 1, ""},
        {"       X", 1, ""},
        {"A     BX", 1, ""},
        {" ABCDED0", -1, "dongles off"},
        {"      D1", 0, "dongles on"},
        {"      D2", 0, ""},
        {"      DF", 0, ""},  // a D before the end makes it no reload
        {"X     D0", 0, ""},
        {"       F", -1, "reload"},
        {"F      F", -1, ""},
        {"CQCQCQ F", -1, ""},
        {"N0CALL  ", 1, ""},
        {"      AR", 1, "record B voice/A"},
        {"     45R", 0, "record A voice/45"},
        {"  HOURSR", 2, "record C voice/hours"},
        {" A     R", 2, "record C voice/A"},
        {"      AR", -1, ""},  // a recording needs a module of ours
        {"       R", 1, ""},
        {"A     BR", 1, ""},   // no leading blank: a callsign's place
        {"XRF001AR", 1, ""},
        {" HO UR R", 1, ""},
        {"   ./A R", 1, ""},
        {"  A_B  R", 1, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.ur) + " on " + std::to_string(r.module));
        const site_command c = parse_your_call(r.ur, r.module);
        // No command is mapped to the empty string here, without asking command_line to write one.
        EXPECT_EQ(c.kind == command_kind::none ? std::string() : command_line(c), r.want);
    }
}

// Why talvexctl's words or a control line are no command; the refusal names every shape.
TEST(SiteCommand, ControlGrammarFaults) {
    struct Row {
        const char *line;
        request_fault fault;
        word_fault word;
        const char *usage;
    };
    // The usage column is empty until the first word names a known request; from then on even a
    // refusal carries that request's shape. Request names and on/off are case sensitive, unlike
    // module letters. A run of tabs separates words just as one blank does.
    const Row rows[] = {
        {"", request_fault::no_command, word_fault::none, ""},
        {" \t ", request_fault::no_command, word_fault::none, ""},
        {"LINK B XRF001A", request_fault::unknown_name, word_fault::none, ""},
        {"stat", request_fault::unknown_name, word_fault::none, ""},
        {"status now", request_fault::word_count, word_fault::none, "status"},
        {"link B", request_fault::word_count, word_fault::none, "link MODULE TARGET"},
        {"unlink", request_fault::word_count, word_fault::none, "unlink MODULE"},
        {"dongles maybe", request_fault::bad_word, word_fault::on_off, "dongles on|off"},
        {"dongles ON", request_fault::bad_word, word_fault::on_off, "dongles on|off"},
        {"unlink 2", request_fault::bad_word, word_fault::module, "unlink MODULE"},
        {"link\tA\t\tXRF001A", request_fault::none, word_fault::none, "link MODULE TARGET"},
        {"access", request_fault::none, word_fault::none, "access"},
        {"record B", request_fault::word_count, word_fault::none, "record MODULE NAME"},
        {"record D voice/A", request_fault::bad_word, word_fault::module, "record MODULE NAME"},
        {"record B ../linked", request_fault::bad_word, word_fault::name, "record MODULE NAME"},
        {"record B voice/linked_to", request_fault::none, word_fault::none, "record MODULE NAME"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.line);
        const control_request c = parse_control_line(r.line);
        EXPECT_EQ(c.fault, r.fault);
        EXPECT_EQ(c.word, r.word);
        // This compares the characters, and a null pointer does not equal "", so usage must point
        // to a string even when no request was recognized.
        EXPECT_STREQ(c.usage, r.usage);
        // Checked in both directions: a fault leaves no command, and the absence of a fault
        // guarantees one.
        EXPECT_EQ(c.command.kind == command_kind::none, r.fault != request_fault::none);
    }
    EXPECT_EQ(control_requests(),
              "status, link MODULE TARGET, unlink MODULE, reload, dongles on|off, access or record MODULE NAME");
}

// Whatever a line holds, a command read from it writes back to a line that reads the same,
// and a refused one is no command.
TEST(SiteCommand, RandomLinesReadBackToTheSameCommand) {
    // The fixed seed makes a failure repeatable from run to run.
    std::mt19937 rng(4242);
    // Good words are mixed with near misses, such as a module D and a call that is too long, and
    // with blanks, an empty piece and bytes outside printable ASCII.
    const char *pieces[] = {"link", "unlink", "status", "reload", "dongles", "access", "record", "voice/A", "linked", "voice/", "on", "off", "a", "B", "c", "D",
                            "xrf001a", "XRF001C", "K1ABCB", "REF0001A", " ", "\t", "\x01", "\xff", ""};
    int taken = 0;
    for (int n = 0; n < 20000; ++n) {
        std::string line;
        // Zero to four pieces: none gives the empty line, and four is one more than the longest
        // request takes.
        const int k = static_cast<int>(rng() % 5);
        // About one piece in four is not followed by a blank, so neighbours run together: "voice/"
        // and "on" can become the name "voice/on".
        for (int i = 0; i < k; ++i) line += std::string(pieces[rng() % (sizeof pieces / sizeof *pieces)]) + (rng() % 4 ? " " : "");
        const control_request c = parse_control_line(line);
        if (c.fault != request_fault::none) {
            ASSERT_EQ(c.command.kind, command_kind::none) << line;
            continue;
        }
        ++taken;
        // The commands are compared, not the lines, because the spelling may change on the way:
        // "link a xrf001a" is written back as "link A XRF001A".
        ASSERT_EQ(parse_control_line(command_line(c.command)).command, c.command) << line;
    }
    // Without this floor the test would pass even if the parser refused every line.
    EXPECT_GT(taken, 100);
}

}  // namespace
