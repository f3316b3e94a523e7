// SPDX-License-Identifier: GPL-2.0-or-later
#include "reports/status_json.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/log.h"
#include "core/state.h"
#include "core/proto.h"
#include "links/dongles.h"
#include "links/link_record.h"
#include "links/relink.h"
#include "links/streams.h"
#include "reports/dashboard.h"
#include "reports/state.h"

using nlohmann::json;

namespace {

// The program's wiring, not an engine run's state: the window sets it before it starts the
// engine, so it outlives engine_fresh like the log's sinks.
std::atomic<status_listener_fn> listener{nullptr};

// Local short form of report_text, which cuts at n bytes or a NUL, so fixed-width fields without a
// terminator can be passed with their size.
std::string clean(const char *s, size_t n) { return report_text(s, n); }

// Dates each link and dongle user from the first status that shows it as it is now.
void note_since(time_t now) {
    // Each slot is reduced to a text and compared with the one last dated. When a waiting link
    // connects, the final "0" becomes "1", the texts differ and "since" restarts at now; while
    // nothing differs the date stays.
    const links_state &l = L();
    reports_state &reported = R();
    for (int i = 0; i < 3; ++i) {
        const link_record &r = l.modules[i].link;
        // Stays empty for a slot not in use, so losing a link also counts as a change and the same
        // link coming back gets a new date.
        std::string seen;
        if (link_in_use(r))
            seen = std::string(r.remote_call) + r.remote_module + peer_host(r.remote_addr) + (r.connected ? "1" : "0");
        if (seen != reported.link_seen[i]) {
            reported.link_seen[i] = seen;
            reported.link_since[i] = now;
        }
    }
    auto &since = reported.dongle_since;
    // Entries go before new ones are added: a user who left, or whose call changed on the same
    // host, loses the old date here, and try_emplace below then dates the host afresh. For a host
    // still listed try_emplace does nothing, which keeps its first date.
    for (auto it = since.begin(); it != since.end();) {
        auto in = l.dongle_users.find(it->first);
        if (in == l.dongle_users.end() || in->second->call != it->second.first)
            it = since.erase(it);
        else
            ++it;
    }
    for (const auto &kv : l.dongle_users) since.try_emplace(kv.first.host, std::string(kv.second->call), now);
}

// Gives null for a slot not in use. "since" is read from link_since, so note_since must have run
// for this status before; status_object sees to that.
json link_json(int i) {
    const link_record &r = link_of(i);
    if (!link_in_use(r)) return nullptr;
    return {{"remote", clean(r.remote_call, 8)},
            {"remote_module", std::string(1, r.remote_module)},
            {"protocol", proto_name(r.proto)},
            {"address", peer_host(r.remote_addr)},
            {"state", r.connected ? "connected" : "waiting"},
            {"since", static_cast<long long>(R().link_since[i])}};
}

// Index 0 to 2 becomes module A to C. The same keys are present whatever the state, with null (or
// a relink state of "none") where there is nothing to show, so a reader need not test for missing
// keys.
json module_json(int i) {
    const links_state &l = L();
    json m = {{"module", std::string(1, static_cast<char>('A' + i))}, {"link", link_json(i)}};
    const home_record &h = l.modules[i].home;
    if (h.call[0]) {
        m["home"] = {{"remote", clean(h.call, 8)}, {"remote_module", std::string(1, h.module)}};
        json rl = {{"state", relink_state(i)}};
        // Null when no try is scheduled (next_try_ms is 0) and also while the link is in use, when
        // a leftover time would mean nothing. Otherwise the engine's millisecond clock is turned
        // into wall time.
        rl["next_try"] = h.next_try_ms && !link_in_use(l.modules[i].link)
                             ? json(static_cast<long long>(wall_at(h.next_try_ms)))
                             : json(nullptr);
        m["relink"] = rl;
    } else {
        m["home"] = nullptr;
        m["relink"] = {{"state", "none"}, {"next_try", nullptr}};
    }
    const on_air_record &a = l.modules[i].on_air;
    if (a.active)
        m["on_air"] = {{"callsign", clean(a.my, 8)}, {"from", clean(a.from, sizeof a.from)},
                       {"since", static_cast<long long>(a.since)}};
    else
        m["on_air"] = nullptr;
    const Engine::recording_shown &rec = E().recordings_shown[i];
    if (rec.armed)
        m["recording"] = {{"name", clean(rec.name, sizeof rec.name)},
                          {"until", static_cast<long long>(wall_at(rec.until_ms))}};
    else
        m["recording"] = nullptr;
    return m;
}

// Builds the content without "updated", because refresh compares it with the last one written. The
// dates are brought up to date first, since the link and dongle entries below read them.
json status_object() {
    const links_state &l = L();
    const reports_state &reported = R();
    note_since(wall_now());
    json j;
    j["owner"] = clean(cfg().OWNER, 8);
    j["modules"] = json::array();
    for (int i = 0; i < 3; ++i) j["modules"].push_back(module_json(i));
    j["dongles"] = json::array();
    for (const auto &kv : l.dongle_users) {
        const dongle_user &in = *kv.second;
        // The dates are kept by host alone, so the lookup uses the host part of the key; 0 stands
        // for a user with no date.
        auto s = reported.dongle_since.find(kv.first.host);
        j["dongles"].push_back(
            {{"callsign", clean(in.call, 8)},
             {"protocol", proto_name(proto_of(in))},
             {"address", peer_host(in.addr)},
             {"module", in.mod == ' ' ? json(nullptr) : json(clean(&in.mod, 1))},
             {"since", s != reported.dongle_since.end() ? static_cast<long long>(s->second.second) : 0}});
    }
    // Newest first, as the table keeps them.
    j["last_heard"] = json::array();
    const last_heard_table &t = E().last_heard;
    for (int i = 0; i < t.count; ++i) {
        const heard_entry &h = t.entries[i];
        j["last_heard"].push_back({{"callsign", clean(h.call, 8)},
                                   {"repeater", clean(h.rpt, 8)},
                                   {"time", static_cast<long long>(h.when)}});
    }
    return j;
}

// The document as STATUS_JSON holds it.
std::string document(json &j, time_t now) {
    // Changes the caller's object: a dump meant for comparison has to be taken before this call,
    // or the time would make each one differ.
    j["updated"] = static_cast<long long>(now);
    // The replace handler puts a substitute character for bytes that are not valid UTF-8; the
    // library's default would throw.
    return j.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
}

// Whole or not at all: a reader sees the old file or the new one, never a part.
void write_atomically(const char *path, const std::string &text) {
    // The temporary file lies in the same directory, so the rename stays within one file system
    // and swaps the file in one step.
    const std::string tmp = std::string(path) + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    bool ok = f != nullptr;
    // Taken at once, as later library calls may overwrite errno. It counts only if the open
    // failed.
    int err = errno;
    if (f) {
        ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        if (!ok) err = errno;
        // Buffered text may reach the disk only at the close, so a full disk can show up here
        // first. An earlier write error keeps its own errno.
        if (std::fclose(f) != 0 && ok) {
            ok = false;
            err = errno;
        }
    }
    if (ok && std::rename(tmp.c_str(), path) != 0) {
        ok = false;
        err = errno;
    }
    // One message per run of failures: with fail, fail, success, fail, the first and the fourth
    // are logged.
    reports_state &r = R();
    if (!ok) {
        std::remove(tmp.c_str());
        if (!r.write_failed) log_line("Failed to write status JSON %s: %s\n", path, std::strerror(err));
    }
    r.write_failed = !ok;
}

// Each call makes a new constant string and swaps the pointer, so a holder of the previous
// document keeps it whole and unchanged.
std::shared_ptr<const std::string> publish(const std::string &text) {
    auto p = std::make_shared<const std::string>(text);
    R().published = p;
    dashboard_publish(p);
    return p;
}

// Writes and publishes when the content differs from the last written, or when forced.
// With no file, dashboard or window to take it, nothing is built at all.
void refresh(bool force) {
    reports_state &reported = R();
    const char *path = cfg().STATUS_JSON;
    if (!path[0] && !reported.served && !reported.brokered && !listener.load()) return;
    json j = status_object();
    // Compact and still without "updated", which document() adds further down; taken after that,
    // the text would differ whenever the clock had moved.
    std::string content = j.dump(-1, ' ', false, json::error_handler_t::replace);
    const bool changed = content != reported.written;
    if (!force && !changed) return;
    // Recorded whether or not a file is written, since the same comparison also governs publishing
    // while the files are held or no path is set.
    reported.written = std::move(content);
    // status_json_tick measures its rewrite interval from here, on the engine's clock rather than
    // wall time.
    reported.written_ms = clock_ms();
    const std::string text = document(j, wall_now());
    if (path[0] && !reported.files_held) write_atomically(path, text);
    auto p = publish(text);
    // After a change both pointers share one string. A forced rewrite of equal content moves only
    // the published one, so last_change still points to the document of the last real change.
    if (changed) reported.last_change = std::move(p);

    // Loaded once, so the test and the call below use the same pointer even if another thread
    // stores a new one between them.
    status_listener_fn fn = listener.load();
    std::string lines = status_lines();
    if (fn && lines != reported.listener_lines) fn(lines);
    reported.listener_lines = std::move(lines);
}

}  // namespace

// Builds a document on demand without writing, publishing or touching the content refresh compares
// with. It still runs note_since, so a change first seen here is dated here.
std::string status_json_text() {
    json j = status_object();
    return document(j, wall_now());
}

// Forced, so the file and the published document get a new "updated" even if the content turns out
// equal.
void status_json_changed() { refresh(true); }

// With STATUS_JSON_REFRESH at 2, a call on the air 1000 ms after the last refresh does nothing and
// one at 2000 ms rewrites, changed or not. Off the air the content is built and compared on each
// call.
void status_json_tick() {
    // On the air, the rewrite every STATUS_JSON_REFRESH seconds also catches what no hook
    // announced; comparing each second besides would build the document for nothing.
    if (!on_air_any())
        refresh(false);
    else if (clock_ms() - R().written_ms >= STATUS_JSON_REFRESH * 1000)
        refresh(true);
}

// The bytes 'A', 0x07, 'B', ' ' come out as "A?B". Only trailing blanks go; leading and inner ones
// stay, and a field of blanks gives an empty string.
std::string report_text(const char *s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n && s[i]; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The flag is set before the refresh, which returns early when nobody takes the status. Turning it
// off publishes nothing.
void status_json_served(bool on) {
    R().served = on;
    if (on) refresh(true);
}

// Same order as for the dashboard. The first status ever built differs from the empty initial
// content, so last_change is set by the time this returns.
void status_json_for_broker(bool on) {
    R().brokered = on;
    if (on) refresh(true);
}

std::shared_ptr<const std::string> status_json_last_change() { return R().last_change; }

std::shared_ptr<const std::string> status_json_published() { return R().published; }

// Three module lines, each ended by a line feed, then the dongle count without one. refresh
// compares this text as a whole, so anything added here that varies makes the listener be called
// more often.
std::string status_lines() {
    const links_state &l = L();
    std::string s;
    for (int i = 0; i < 3; ++i) {
        const link_record &r = l.modules[i].link;
        // Reused for each part of the line; a part longer than 159 characters is cut by snprintf.
        char line[160];
        if (link_in_use(r))
            std::snprintf(line, sizeof line, "%c: %s %c over %s, %s", 'A' + i, clean(r.remote_call, 8).c_str(),
                          r.remote_module, proto_name(r.proto), r.connected ? "connected" : "waiting");
        else
            std::snprintf(line, sizeof line, "%c: not linked", 'A' + i);
        s += line;
        const home_record &h = l.modules[i].home;
        if (h.call[0]) {
            std::snprintf(line, sizeof line, ", home %s %c (%s)", clean(h.call, 8).c_str(), h.module, relink_state(i));
            s += line;
        }
        const on_air_record &a = l.modules[i].on_air;
        if (a.active) s += ", on the air: " + clean(a.my, 8) + " from " + clean(a.from, sizeof a.from);
        const Engine::recording_shown &rec = E().recordings_shown[i];
        if (rec.armed) s += std::string(", recording ") + rec.name + " armed";
        s += "\n";
    }
    s += "Dongle users: " + std::to_string(l.dongle_users.size());
    return s;
}

// A null pointer turns the calls off, and refresh then no longer counts a listener as a reason to
// build the status.
void set_status_listener(status_listener_fn fn) {
    listener.store(fn);
}
