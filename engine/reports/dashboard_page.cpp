#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "core/state.h"
#include "reports/dashboard.h"

using nlohmann::json;

namespace {

std::string esc(const std::string &s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string text(const json &j, const char *key) {
    if (!j.is_object()) return "";
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return "";
    return esc(it->get<std::string>());
}

std::string when(const json &j, const char *key) {
    if (!j.is_object()) return "";
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return "";
    struct tm tm;
    clock_local(static_cast<time_t>(it->get<long long>()), &tm);
    char b[80];
    std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return b;
}

const json &array_of(const json &j, const char *key) {
    static const json empty = json::array();
    auto it = j.find(key);
    return it != j.end() && it->is_array() ? *it : empty;
}

std::string cell(const std::string &s) { return "<td>" + s + "</td>"; }

std::string module_row(const json &m) {
    std::string link = "not linked", state, home, relink, air;
    const json &l = m.value("link", json());
    if (l.is_object()) {
        link = text(l, "remote") + " " + text(l, "remote_module") + " <small>" + text(l, "protocol") + " " +
               text(l, "address") + "</small>";
        state = "<span class=\"" + text(l, "state") + "\">" + text(l, "state") + "</span> since " + when(l, "since");
    }
    const json &h = m.value("home", json());
    if (h.is_object()) home = text(h, "remote") + " " + text(h, "remote_module");
    const json &r = m.value("relink", json());
    relink = text(r, "state");
    if (r.is_object() && r.value("next_try", json()).is_number_integer()) relink += ", next try " + when(r, "next_try");
    const json &a = m.value("on_air", json());
    if (a.is_object()) air = text(a, "callsign") + " from " + text(a, "from") + " since " + when(a, "since");
    return "<tr class=\"module\" id=\"module-" + text(m, "module") + "\">" + cell(text(m, "module")) + cell(link) +
           cell(state) + cell(home) + cell(relink) + cell(air) + "</tr>\n";
}

}  // namespace

std::string dashboard_page(const std::string &status_json) {
    json j = json::parse(status_json, nullptr, false);
    if (!j.is_object()) j = json::object();
    const std::string owner = text(j, "owner");

    std::string p =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"refresh\" content=\"5\">\n"
        "<title>talvex " + owner + "</title>\n"
        "<style>body{font-family:sans-serif;margin:1em}table{border-collapse:collapse;margin-bottom:1em}"
        "td,th{border:1px solid #bbb;padding:.2em .6em;text-align:left}th{background:#eee}"
        ".connected{color:#070;font-weight:bold}.waiting{color:#a60}small{color:#555}</style>\n"
        "</head><body>\n<h1>talvex " + owner + "</h1>\n";
    p += "<p>Updated " + when(j, "updated") + "</p>\n";

    p += "<h2>Modules</h2>\n<table id=\"modules\"><tr><th>Module</th><th>Link</th><th>State</th><th>Home</th>"
         "<th>Re-link</th><th>On the air</th></tr>\n";
    for (const json &m : array_of(j, "modules")) p += module_row(m);
    p += "</table>\n";

    const json &dongles = array_of(j, "dongles");
    p += "<h2>Dongle users (" + std::to_string(dongles.size()) + ")</h2>\n<table id=\"dongles\"><tr><th>Callsign</th>"
         "<th>Protocol</th><th>Address</th><th>Module</th><th>Since</th></tr>\n";
    for (const json &d : dongles)
        p += "<tr class=\"dongle\">" + cell(text(d, "callsign")) + cell(text(d, "protocol")) + cell(text(d, "address")) +
             cell(text(d, "module")) + cell(when(d, "since")) + "</tr>\n";
    p += "</table>\n";

    p += "<h2>Last heard</h2>\n<table id=\"last_heard\"><tr><th>Callsign</th><th>Repeater</th><th>Time</th></tr>\n";
    for (const json &h : array_of(j, "last_heard"))
        p += "<tr class=\"heard\">" + cell(text(h, "callsign")) + cell(text(h, "repeater")) + cell(when(h, "time")) +
             "</tr>\n";
    p += "</table>\n<p><a href=\"/status.json\">status.json</a></p>\n</body></html>\n";
    return p;
}
