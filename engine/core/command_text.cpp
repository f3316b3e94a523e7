// SPDX-License-Identifier: GPL-2.0-or-later
#include "core/command_text.h"

#include "core/log.h"

namespace {

// "XRF123 C"
std::string target_text(const link_target &t) { return call_text(t) + " " + t.module; }

// command.module counts from 0, so 0 shows as A and 2 as C. It is not checked here: a row may use
// this only for results whose command names a module.
std::string module_text(const command_outcome &o) {
    return std::string("module ") + static_cast<char>('A' + o.command.module);
}

// Shared by requested and waiting, whose texts are therefore the same; only the outcome word tells
// them apart.
std::string linking(const command_outcome &o) { return module_text(o) + " is linking to " + target_text(o.command.target); }

// One result's reply. text is a plain function pointer, which a lambda converts to only when it
// captures nothing, so a row's words must come entirely from the outcome passed in.
struct result_row {
    command_result result;
    bool ok;
    const char *outcome;
    std::string (*text)(const command_outcome &);
};
// Searched by result, not indexed by it, so the rows need not follow the order of the enum. A new
// command_result needs a row here, or its reply is the "unknown" one at the end of reply_of.
const result_row RESULTS[] = {
    {command_result::done, true, "done", [](const command_outcome &o) { return command_line(o.command) + " done"; }},
    {command_result::requested, true, "requested", linking},
    {command_result::waiting, true, "waiting", linking},
    {command_result::already_linked, false, "already_linked",
     [](const command_outcome &o) { return module_text(o) + " is busy: linked to " + target_text(o.link); }},
    {command_result::conflict, false, "conflict",
     [](const command_outcome &o) {
         const std::string target = target_text(o.command.target);
         // other_module is 0 when the module was not found; added to the text as it is, it would
         // put a NUL byte in the reply.
         if (!o.other_module) return "another module is already linked to " + target;
         return std::string("module ") + o.other_module + " is already linked to " + target;
     }},
    {command_result::unknown_system, false, "unknown_system",
     [](const command_outcome &o) { return "unknown system " + call_text(o.command.target) + ": not in the gateway list"; }},
    {command_result::no_ipv6, false, "no_ipv6",
     [](const command_outcome &o) {
         return call_text(o.command.target) + " has only an IPv6 address and MY_TALVEX_IP6 is not set";
     }},
    {command_result::denied, false, "denied",
     [](const command_outcome &o) { return call_text(o.command.target) + " is denied by the access list"; }},
    {command_result::refused, false, "refused",
     [](const command_outcome &o) {
         return "the gateway list's entry for " + call_text(o.command.target) + " is unusable (the log says why)";
     }},
    {command_result::unlinked, true, "unlinked",
     [](const command_outcome &o) { return module_text(o) + " unlinked from " + target_text(o.link); }},
    {command_result::not_linked, true, "not_linked",
     [](const command_outcome &o) { return module_text(o) + " was not linked"; }},
    {command_result::dongles_allowed, true, "allowed",
     [](const command_outcome &) { return std::string("dongle connections are allowed"); }},
    {command_result::dongles_forbidden, true, "forbidden",
     [](const command_outcome &o) {
         return "dongle connections are forbidden; " + std::to_string(o.count) + " users removed";
     }},
    {command_result::reloaded, true, "reloaded",
     [](const command_outcome &o) { return "gateway list reloaded: " + std::to_string(o.count) + " systems"; }},
    {command_result::reload_failed, false, "reload_failed",
     [](const command_outcome &o) {
         return "gateway list " + o.detail + " could not be read; the " + std::to_string(o.count) +
                " systems loaded before are kept";
     }},
    {command_result::status, true, "status", [](const command_outcome &) { return std::string("status"); }},
    {command_result::access, true, "access", [](const command_outcome &) { return std::string("access"); }},
    {command_result::air_only, false, "air_only",
     [](const command_outcome &) { return std::string("the echo test is given on the air"); }},
    {command_result::recording, true, "recording",
     [](const command_outcome &o) {
         return "recording " + phrase_text(o.command.phrase) + " on " + module_text(o) +
                ": the next transmission there by an administrator, within 60 s";
     }},
    {command_result::record_refused, false, "record_refused",
     [](const command_outcome &o) {
         return "cannot record " + phrase_text(o.command.phrase) + " on " + module_text(o) + ": " + o.detail;
     }},
    {command_result::no_command, false, "no_command",
     [](const command_outcome &) { return std::string("not a command"); }},
};

}  // namespace

command_reply reply_of(const command_outcome &o) {
    // The text is built only for the row that matches, so the other rows' functions never see an
    // outcome whose fields they do not expect.
    for (const result_row &r : RESULTS)
        if (r.result == o.result) return {r.ok, r.outcome, r.text(o)};
    return {false, "unknown", "an outcome without words"};
}

// The word itself is shown only for a bad module or name; the other faults give fixed texts. There
// is no default label, so a compiler can warn when a new word_fault has no case.
std::string word_fault_text(word_fault f, const std::string &word) {
    switch (f) {
    case word_fault::no_module: return "a module is needed: A, B or C";
    case word_fault::module: {
        char shown[40];
        // Cut to 8 bytes before escaping: even at four characters a byte that takes 32 of the 40
        // in shown.
        const size_t n = escape_text(word.data(), word.size() < 8 ? word.size() : 8, shown, sizeof shown);
        return "invalid module " + std::string(shown, n) + ": A, B or C";
    }
    case word_fault::target: return "invalid target: a callsign and a module letter, as XRF001A";
    case word_fault::on_off: return "dongles wants on or off";
    case word_fault::name: {
        if (word.empty()) return "a name is needed: 1 to 32 letters, digits or _, optionally after voice/";
        phrase_name n;
        // Parsed again only to learn the reason; the name it fills is dropped. When the parser
        // finds no fault, why is null and the general rule is shown instead.
        const char *why = parse_phrase_name(word.data(), word.size(), n);
        char shown[4 * 40 + 4];
        // The reason comes from the whole word though at most 40 bytes of it are shown, so a name
        // refused for something further on shows only its beginning.
        const size_t k = escape_text(word.data(), word.size() < 40 ? word.size() : 40, shown, sizeof shown);
        return "invalid name " + std::string(shown, k) + ": " + (why ? why : "1 to 32 letters, digits or _");
    }
    case word_fault::none: break;
    }
    return "";
}
