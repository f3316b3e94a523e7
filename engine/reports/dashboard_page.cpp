// SPDX-License-Identifier: GPL-2.0-or-later
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "core/state.h"
#include "reports/dashboard.h"

using nlohmann::json;

namespace {

// Turns the status JSON into the dashboard's HTML page and holds the script that drives it.
// dashboard_page parses the document once and appends the sections in order, taking values through
// text and when, which give an empty string for a field that is missing or of another type.
// Strings from the JSON are escaped as they are read, so the helpers that build rows join finished
// HTML. With control set, the page also carries the control area and loads the script, which finds
// its elements by the ids written here, so the two must change together.
std::string esc(const std::string &s) {
    std::string out;
    // One pass over the input, so the ampersands written here are not escaped again: a<b&c becomes
    // a&lt;b&amp;c. Bytes of multi-byte UTF-8 characters take the default case and pass unchanged.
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

// The string under key, already escaped for element text and for quoted attributes. A value that
// is no object, such as the null standing in for an absent "link", gives an empty string, so
// callers need not check first.
std::string text(const json &j, const char *key) {
    if (!j.is_object()) return "";
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return "";
    return esc(it->get<std::string>());
}

// The integer under key, taken as seconds since the epoch and written as local time. An absent or
// non-integer value leaves the cell empty instead of showing 1970.
std::string when(const json &j, const char *key) {
    if (!j.is_object()) return "";
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return "";
    struct tm tm;
    clock_local(static_cast<time_t>(it->get<long long>()), &tm);
    char b[80];
    // tm counts years from 1900 and months from 0: tm_year 124 and tm_mon 4 print as 2024-05.
    std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return b;
}

// Returns a reference into j, or to one shared empty array when the key is missing or holds
// something else, so callers can loop and take size() without a check. The result is good only
// while j lives.
const json &array_of(const json &j, const char *key) {
    static const json empty = json::array();
    auto it = j.find(key);
    return it != j.end() && it->is_array() ? *it : empty;
}

// Does not escape: s must be finished HTML, since the link and state cells carry tags of their
// own.
std::string cell(const std::string &s) { return "<td>" + s + "</td>"; }

// m must be an object, because json::value throws on any other type. An absent part becomes null,
// fails its is_object test and leaves the default: "not linked" for the link, an empty cell for
// the others.
std::string module_row(const json &m) {
    std::string link = "not linked", state, home, relink, air;
    const json &l = m.value("link", json());
    if (l.is_object()) {
        link = text(l, "remote") + " " + text(l, "remote_module") + " <small>" + text(l, "protocol") + " " +
               text(l, "address") + "</small>";
        // The state serves as the CSS class as well as the text; the page's style colours
        // "connected" and "waiting", and other states show plain.
        state = "<span class=\"" + text(l, "state") + "\">" + text(l, "state") + "</span> since " + when(l, "since");
    }
    const json &h = m.value("home", json());
    if (h.is_object()) home = text(h, "remote") + " " + text(h, "remote_module");
    const json &r = m.value("relink", json());
    relink = text(r, "state");
    // is_object comes first because r may be null, on which value would throw.
    if (r.is_object() && r.value("next_try", json()).is_number_integer()) relink += ", next try " + when(r, "next_try");
    const json &a = m.value("on_air", json());
    if (a.is_object()) air = text(a, "callsign") + " from " + text(a, "from") + " since " + when(a, "since");
    const json &rec = m.value("recording", json());
    // An armed recording shares the cell with whoever is on the air; the "; " goes in only when
    // both are present.
    if (rec.is_object())
        air += (air.empty() ? "" : "; ") + std::string("recording ") + text(rec, "name") + " armed until " +
               when(rec, "until");
    return "<tr class=\"module\" id=\"module-" + text(m, "module") + "\">" + cell(text(m, "module")) + cell(link) +
           cell(state) + cell(home) + cell(relink) + cell(air) + "</tr>\n";
}

// The control area: hidden until the script shows it; without the script it says why.
std::string control_area() {
    std::string p =
        "<div id=\"control\"><h2>Control</h2>\n"
        "<noscript><p>Linking from this page needs JavaScript.</p></noscript>\n"
        "<form id=\"token-form\" hidden><label for=\"token\">Token</label> "
        "<input id=\"token\" type=\"password\" autocomplete=\"off\" autocapitalize=\"off\" spellcheck=\"false\"> "
        "<button type=\"submit\">Use</button> <span id=\"token-note\"></span></form>\n"
        "<div id=\"commands\" hidden>\n<table><tr><th>Module</th><th>Target</th><th></th><th>Phrase</th><th></th>"
        "<th>Outcome</th></tr>\n";
    // The script loops over the same three letters and looks up target-, phrase- and outcome- plus
    // the letter at once, so a module must be added or removed in both places. The target's
    // maxlength of 7 just fits a name like XRF001A.
    for (const char m : {'A', 'B', 'C'}) {
        const std::string id(1, m);
        p += "<tr><td>" + id + "</td><td><input id=\"target-" + id +
             "\" size=\"8\" maxlength=\"7\" placeholder=\"XRF001A\" autocapitalize=\"characters\" "
             "autocomplete=\"off\" spellcheck=\"false\"></td><td><button type=\"button\" data-action=\"link\" "
             "data-module=\"" + id + "\">Link</button> <button type=\"button\" data-action=\"unlink\" data-module=\"" +
             id + "\">Unlink</button></td><td><input id=\"phrase-" + id +
             "\" size=\"14\" maxlength=\"38\" placeholder=\"voice/linked_to\" autocapitalize=\"off\" "
             "autocomplete=\"off\" spellcheck=\"false\"></td><td><button type=\"button\" data-action=\"record\" "
             "data-module=\"" + id + "\">Record</button></td><td class=\"outcome\" id=\"outcome-" + id +
             "\"></td></tr>\n";
    }
    // The forget button sits inside the commands block, so it is shown only while a token is held.
    p += "</table>\n<p><button type=\"button\" id=\"forget\">Forget the token</button></p>\n</div></div>\n";
    return p;
}

}  // namespace

std::string dashboard_page(const std::string &status_json, bool control) {
    // With exceptions off, text that does not parse gives a discarded value, which is no object;
    // the page then comes out with empty tables.
    json j = json::parse(status_json, nullptr, false);
    if (!j.is_object()) j = json::object();
    const std::string owner = text(j, "owner");

    // With control the script brings the status up to date in place, so what is typed stays.
    const std::string refresh = "<meta http-equiv=\"refresh\" content=\"5\">";
    std::string p =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n" +
        (control ? "<noscript>" + refresh + "</noscript>" : refresh) + "\n"
        "<title>talvex " + owner + "</title>\n"
        "<style>body{font-family:sans-serif;margin:1em}table{border-collapse:collapse;margin-bottom:1em}"
        "td,th{border:1px solid #bbb;padding:.2em .6em;text-align:left}th{background:#eee}"
        ".connected{color:#070;font-weight:bold}.waiting{color:#a60}small{color:#555}"
        "@media (max-width:40em){table{display:block;overflow-x:auto}}"
        "input,button{font-size:1em;padding:.3em .5em}.ok{color:#070}.refused{color:#b00}</style>\n"
        "</head><body>\n<h1>talvex " + owner + "</h1>\n";
    // Each data-live element needs an id that stays the same from one page to the next: the script
    // fetches the page again and swaps in the element with that id.
    p += "<p id=\"updated\" data-live>Updated " + when(j, "updated") + "</p>\n";

    p += "<h2>Modules</h2>\n<table id=\"modules\" data-live><tr><th>Module</th><th>Link</th><th>State</th><th>Home</th>"
         "<th>Re-link</th><th>On the air</th></tr>\n";
    for (const json &m : array_of(j, "modules")) p += module_row(m);
    p += "</table>\n";
    // Nothing in the control area is marked data-live, so a refresh leaves its fields and outcomes
    // alone.
    if (control) p += control_area();

    const json &dongles = array_of(j, "dongles");
    // The heading is live in its own right, so the count changes along with the table below it.
    p += "<h2 id=\"dongles-heading\" data-live>Dongle users (" + std::to_string(dongles.size()) +
         ")</h2>\n<table id=\"dongles\" data-live><tr><th>Callsign</th>"
         "<th>Protocol</th><th>Address</th><th>Module</th><th>Since</th></tr>\n";
    for (const json &d : dongles)
        p += "<tr class=\"dongle\">" + cell(text(d, "callsign")) + cell(text(d, "protocol")) + cell(text(d, "address")) +
             cell(text(d, "module")) + cell(when(d, "since")) + "</tr>\n";
    p += "</table>\n";

    p += "<h2>Last heard</h2>\n<table id=\"last_heard\" data-live><tr><th>Callsign</th><th>Repeater</th><th>Time</th>"
         "</tr>\n";
    for (const json &h : array_of(j, "last_heard"))
        p += "<tr class=\"heard\">" + cell(text(h, "callsign")) + cell(text(h, "repeater")) + cell(when(h, "time")) +
             "</tr>\n";
    p += "</table>\n<p><a href=\"/status.json\">status.json</a></p>\n";
    // Loaded last, and only with the control area: the script attaches its listeners as soon as it
    // runs, and a lookup that found no element would stop it there.
    if (control) p += "<script src=\"/control.js\"></script>\n";
    p += "</body></html>\n";
    return p;
}

// The token lives in this tab's sessionStorage only: never in a cookie or the address, and
// gone with the tab. The status parts of the page marked data-live are fetched anew.
const char *dashboard_script() {
    // show() displays either the token form or the commands, depending on whether a token is
    // stored. send() posts the module, with a target for link or a name for record, and reports
    // success only when both the HTTP status and the JSON's ok say so. A 401 drops the token and
    // brings the form back. The status is fetched right after a command and again a second later,
    // besides the five-second timer.
    return R"JS('use strict';
(() => {
  const KEY = 'talvex-dashboard-token';
  const $ = (id) => document.getElementById(id);
  const token = () => sessionStorage.getItem(KEY) || '';

  function show(note) {
    const has = token() !== '';
    $('token-form').hidden = has;
    $('commands').hidden = !has;
    $('token-note').textContent = note || '';
    if (!has) $('token').focus();
  }

  async function refresh() {
    try {
      const r = await fetch('/', {cache: 'no-store', credentials: 'omit'});
      if (!r.ok) return;
      const fresh = new DOMParser().parseFromString(await r.text(), 'text/html');
      for (const el of document.querySelectorAll('[data-live]')) {
        const now = fresh.getElementById(el.id);
        if (now) el.replaceWith(document.adoptNode(now));
      }
    } catch (e) {
      // The next refresh tries again.
    }
  }

  async function send(action, module) {
    const out = $('outcome-' + module);
    const body = {module: module};
    if (action === 'link') body.target = $('target-' + module).value.trim();
    if (action === 'record') body.name = $('phrase-' + module).value.trim();
    out.className = 'outcome';
    out.textContent = '...';
    let ok = false;
    let text;
    try {
      const r = await fetch('/api/' + action, {
        method: 'POST', cache: 'no-store', credentials: 'omit',
        headers: {'Content-Type': 'application/json', 'Authorization': 'Bearer ' + token()},
        body: JSON.stringify(body)});
      const j = await r.json().catch(() => null);
      ok = r.ok && j !== null && j.ok === true;
      text = j !== null && typeof j.text === 'string' ? j.text : r.status + ' ' + r.statusText;
      if (r.status === 401) {
        sessionStorage.removeItem(KEY);
        show('the token was refused');
      }
    } catch (e) {
      text = 'no answer: ' + e.message;
    }
    out.textContent = text;
    out.className = 'outcome ' + (ok ? 'ok' : 'refused');
    refresh();
    setTimeout(refresh, 1000);
  }

  $('token-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const t = $('token').value.trim();
    $('token').value = '';
    if (t !== '') sessionStorage.setItem(KEY, t);
    show();
  });
  $('forget').addEventListener('click', () => {
    sessionStorage.removeItem(KEY);
    show();
  });
  for (const b of document.querySelectorAll('#commands button[data-action]'))
    b.addEventListener('click', () => send(b.dataset.action, b.dataset.module));
  for (const m of ['A', 'B', 'C'])
    $('target-' + m).addEventListener('keydown', (e) => {
      if (e.key === 'Enter') send('link', m);
    });
  for (const m of ['A', 'B', 'C'])
    $('phrase-' + m).addEventListener('keydown', (e) => {
      if (e.key === 'Enter') send('record', m);
    });
  show();
  setInterval(refresh, 5000);
})();
)JS";
}
