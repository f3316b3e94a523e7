// SPDX-License-Identifier: GPL-2.0-or-later
#include "reports/dashboard_api.h"

#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/link_target.h"
#include "core/log.h"

using nlohmann::json;

namespace {

// The fields a body gave; each at most once.
struct fields {
    std::string module, target;
    bool has_module = false, has_target = false;
};

std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// A value shown back to the client: cut and escaped, as talvexctl's reply shows it.
std::string shown(const std::string &v) {
    char out[40];
    const size_t n = escape_text(v.data(), v.size() < 8 ? v.size() : 8, out, sizeof out);
    return std::string(out, n);
}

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
            if (i + 2 >= in.size()) return false;
            const int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        }
    }
    return true;
}

// Sets a field once; a second one, or one of another name, makes the body unreadable.
const char *take_field(fields &f, const std::string &name, const std::string &value) {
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
    if (name == "module" || name == "target") return "a field is given twice";
    return "the fields are module and, to link, target";
}

const char *form_fields(std::string_view body, fields &f) {
    while (!body.empty()) {
        const size_t amp = body.find('&');
        const std::string_view pair = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        if (pair.empty()) continue;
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
    const json j = json::parse(body.begin(), body.end(), nullptr, false);
    if (!j.is_object()) return "the body is not a JSON object";
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (!it.value().is_string()) return "module and target are strings";
        if (const char *problem = take_field(f, it.key(), it.value().get<std::string>())) return problem;
    }
    return nullptr;
}

// The media type without its parameters, in lower case.
std::string media_type(std::string_view content_type) {
    std::string t(content_type.substr(0, content_type.find(';')));
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
    for (char &c : t) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return t;
}

}  // namespace

command_reading read_command(bool unlink, std::string_view content_type, std::string_view body) {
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
    const std::string module = upper(f.module);
    if (!f.has_module) {
        r.problem = "a module is needed: A, B or C";
        return r;
    }
    if (module.size() != 1 || module[0] < 'A' || module[0] > 'C') {
        r.problem = "invalid module " + shown(f.module) + ": A, B or C";
        return r;
    }
    r.command.unlink = unlink;
    r.command.module = module[0] - 'A';
    if (unlink) {
        if (f.has_target) {
            r.problem = "unlink takes only a module";
            return r;
        }
    } else {
        // In either case, as talvexctl takes it.
        const std::string target = upper(f.target);
        link_target t;
        if (parse_link_target(target.data(), target.size(), target_form::remote, t)) {
            r.problem = "invalid target: a callsign and a module letter, as XRF001A";
            return r;
        }
        std::memcpy(r.command.call, t.call, sizeof r.command.call);
        r.command.to_module = t.module;
    }
    r.ok = true;
    return r;
}

bool same_token(std::string_view given, const std::string &want) {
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

std::string command_text(const dashboard_command &c) {
    const char module = static_cast<char>('A' + c.module);
    if (c.unlink) return std::string("unlink ") + module;
    std::string call(c.call, 8);
    while (!call.empty() && call.back() == ' ') call.pop_back();
    return std::string("link ") + module + " " + call + c.to_module;
}
