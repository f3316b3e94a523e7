// SPDX-License-Identifier: GPL-2.0-or-later
#include "reports/dashboard_api.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "core/command_text.h"
#include "core/site_command.h"

using nlohmann::json;

namespace {

// The fields a body gave; each at most once.
struct fields {
    // A field the body leaves out keeps its empty text; its flag tells that apart from one given
    // empty, as in "target=".
    std::string module, target, name;
    bool has_module = false, has_target = false, has_name = false;
};

// The value of a hex digit in either case, or -1, which form_decoded takes as a broken escape.
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One name or value of a form: '+' a blank, %XX a byte; false on a broken escape.
bool form_decoded(std::string_view in, std::string &out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '+') {
            out += ' ';
        } else if (in[i] != '%') {
            out += in[i];
        } else {
            // Both digits must lie inside the text: for "%4" i + 2 is 2, the size, so it fails;
            // "%41" goes through and gives 4 * 16 + 1 = 65, an 'A'.
            if (i + 2 >= in.size()) return false;
            const int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out += static_cast<char>(hi * 16 + lo);
            // Skips the two digits; the loop's own ++i skips the '%'.
            i += 2;
        }
    }
    return true;
}

// Sets a field once; a second one, or one of another name, makes the body unreadable.
const char *take_field(fields &f, const std::string &name, const std::string &value) {
    // A field already given fails its flag test and falls through to the messages at the end. Null
    // means taken; the problems are string literals, so the pointer outlives the body.
    if (name == "module" && !f.has_module) {
        f.module = value;
        f.has_module = true;
        return nullptr;
    }
    if (name == "target" && !f.has_target) {
        f.target = value;
        f.has_target = true;
        return nullptr;
    }
    if (name == "name" && !f.has_name) {
        f.name = value;
        f.has_name = true;
        return nullptr;
    }
    if (name == "module" || name == "target" || name == "name") return "a field is given twice";
    return "the fields are module and, to link, target or, to record, name";
}

// Splits at '&' and '=' before decoding, so an escaped "%26" or "%3D" stays part of a value. Stops
// at the first problem; an empty body gives no fields and no problem, and read_command then finds
// the module missing.
const char *form_fields(std::string_view body, fields &f) {
    while (!body.empty()) {
        const size_t amp = body.find('&');
        const std::string_view pair = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        // Stray separators, as in "module=B&&target=X" or a closing '&', are passed over.
        if (pair.empty()) continue;
        // The first '=' splits the pair, so "name=a=b" gives the value "a=b"; a pair without one
        // is refused.
        const size_t eq = pair.find('=');
        std::string name, value;
        if (eq == std::string_view::npos || !form_decoded(pair.substr(0, eq), name) ||
            !form_decoded(pair.substr(eq + 1), value))
            return "the form fields cannot be read";
        if (const char *problem = take_field(f, name, value)) return problem;
    }
    return nullptr;
}

const char *json_fields(std::string_view body, fields &f) {
    // With exceptions turned off, text that does not parse becomes a discarded value; that is no
    // object, so the next line refuses it along with arrays and bare numbers.
    const json j = json::parse(body.begin(), body.end(), nullptr, false);
    if (!j.is_object()) return "the body is not a JSON object";
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (!it.value().is_string()) return "module, target and name are strings";
        if (const char *problem = take_field(f, it.key(), it.value().get<std::string>())) return problem;
    }
    return nullptr;
}

// The media type without its parameters, in lower case.
std::string media_type(std::string_view content_type) {
    // Without a ';' find gives npos and the whole text is kept. "Application/JSON ; charset=utf-8"
    // ends as "application/json", once the blank before the ';' is dropped.
    std::string t(content_type.substr(0, content_type.find(';')));
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
    for (char &c : t) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return t;
}

}  // namespace

// Reads the fields by media type, then checks them in turn: module, fields that do not belong to
// this kind, and last the kind's own word. The first fault ends it with a text for the client. The
// command may be half filled by then, so use it only when ok is true.
command_reading read_command(command_kind kind, std::string_view content_type, std::string_view body) {
    command_reading r;
    fields f;
    const std::string type = media_type(content_type);
    const char *problem = nullptr;
    if (type == "application/json")
        problem = json_fields(body, f);
    else if (type == "application/x-www-form-urlencoded")
        problem = form_fields(body, f);
    else
        problem = "the body is JSON (application/json) or form fields (application/x-www-form-urlencoded)";
    if (problem) {
        r.problem = problem;
        return r;
    }
    if (!f.has_module) {
        r.problem = word_fault_text(word_fault::no_module, "");
        return r;
    }
    site_command &c = r.command.command;
    c.module = parse_module_word(f.module);
    if (c.module < 0) {
        r.problem = word_fault_text(word_fault::module, f.module);
        return r;
    }
    // A field the kind has no use for is refused rather than ignored, so a client that mixed up
    // two commands hears of it before anything is run.
    if (kind != command_kind::link && f.has_target) {
        r.problem = kind == command_kind::unlink ? "unlink takes only a module" : "record takes a module and a name";
        return r;
    }
    if (kind != command_kind::record && f.has_name) {
        r.problem = "only record takes a name";
        return r;
    }
    if (kind == command_kind::unlink) {
        c.kind = command_kind::unlink;
    } else if (kind == command_kind::record) {
        // A true result is the fault here, the reverse of parse_target_word below. A missing name
        // arrives as an empty one.
        if (parse_phrase_name(f.name.data(), f.name.size(), c.phrase)) {
            r.problem = word_fault_text(word_fault::name, f.name);
            return r;
        }
        c.kind = command_kind::record;
    } else {
        // A link without a target comes here with an empty word, so the word rules decide that
        // case too.
        if (!parse_target_word(f.target, c.target)) {
            r.problem = word_fault_text(word_fault::target, f.target);
            return r;
        }
        c.kind = command_kind::link;
    }
    r.ok = true;
    return r;
}

// Every byte of want is compared even after a mismatch, and differences gather in diff; leaving
// the loop early would show in the time. Two empty strings match, so callers must rule out an
// empty token first, as dashboard_request does.
bool same_token(std::string_view given, const std::string &want) {
    // A wrong length alone sets a bit that nothing clears later, so a given text that merely
    // begins with the token fails.
    unsigned char diff = given.size() == want.size() ? 0 : 1;
    for (size_t i = 0; i < want.size(); ++i)
        diff |= static_cast<unsigned char>(want[i] ^ (i < given.size() ? given[i] : 0));
    return diff == 0;
}

std::string api_body(bool ok, const std::string &outcome, const std::string &text) {
    const json j = {{"ok", ok}, {"outcome", outcome}, {"text", text}};
    // Bytes from outside never make it fail: what is not UTF-8 is replaced.
    return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string command_text(const dashboard_command &c) { return command_line(c.command); }
