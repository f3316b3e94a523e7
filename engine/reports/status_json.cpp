#include "reports/status_json.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/log.h"
#include "core/state.h"
#include "links/link_record.h"
#include "links/relink.h"
#include "links/streams.h"

using nlohmann::json;

namespace {

std::mutex published_lock;  // held only to swap or copy the pointer
std::shared_ptr<const std::string> published = std::make_shared<const std::string>("{}");
std::atomic<status_listener_fn> listener{nullptr};
std::string last_lines;
bool last_write_failed = false;
bool served = false;    // a dashboard is running
bool brokered = false;  // an MQTT broker gets it
// The last document whose content changed: a rewrite that only moves "updated" is news
// to a file reader watching for staleness, not to a broker's subscribers.
std::shared_ptr<const std::string> last_change;

// What the reports remember between passes: the document last written, and since when
// each link and dongle user has been as it is now.
struct report_state {
    std::string written;
    int64_t written_ms = 0;
    time_t link_since[3]{};
    std::string link_seen[3];                              // what link_since dates
    std::map<peer_addr, std::pair<std::string, time_t>> dongle_since;  // host -> (call, since)
};
report_state reported;

std::string clean(const char *s, size_t n) { return report_text(s, n); }

// Dates each link and dongle user from the first status that shows it as it is now.
void note_since(time_t now) {
    const links_state &l = L();
    for (int i = 0; i < 3; ++i) {
        const link_record &r = l.modules[i].link;
        std::string seen;
        if (link_in_use(r))
            seen = std::string(r.remote_call) + r.remote_module + peer_host(r.remote_addr) + (r.connected ? "1" : "0");
        if (seen != reported.link_seen[i]) {
            reported.link_seen[i] = seen;
            reported.link_since[i] = now;
        }
    }
    auto &since = reported.dongle_since;
    for (auto it = since.begin(); it != since.end();) {
        auto in = l.dongle_users.find(it->first);
        if (in == l.dongle_users.end() || in->second->call != it->second.first)
            it = since.erase(it);
        else
            ++it;
    }
    for (const auto &kv : l.dongle_users) since.try_emplace(kv.first.host, std::string(kv.second->call), now);
}

json link_json(int i) {
    const link_record &r = link_of(i);
    if (!link_in_use(r)) return nullptr;
    return {{"remote", clean(r.remote_call, 8)},
            {"remote_module", std::string(1, r.remote_module)},
            {"protocol", proto_name(r.proto)},
            {"address", peer_host(r.remote_addr)},
            {"state", r.connected ? "connected" : "waiting"},
            {"since", static_cast<long long>(reported.link_since[i])}};
}

json module_json(int i) {
    const links_state &l = L();
    json m = {{"module", std::string(1, static_cast<char>('A' + i))}, {"link", link_json(i)}};
    const home_record &h = l.modules[i].home;
    if (h.call[0]) {
        m["home"] = {{"remote", clean(h.call, 8)}, {"remote_module", std::string(1, h.module)}};
        json rl = {{"state", relink_state(i)}};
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
    return m;
}

json status_object() {
    const links_state &l = L();
    note_since(wall_now());
    json j;
    j["owner"] = clean(cfg().OWNER, 8);
    j["modules"] = json::array();
    for (int i = 0; i < 3; ++i) j["modules"].push_back(module_json(i));
    j["dongles"] = json::array();
    for (const auto &kv : l.dongle_users) {
        const dongle_user &in = *kv.second;
        auto s = reported.dongle_since.find(kv.first.host);
        j["dongles"].push_back(
            {{"callsign", clean(in.call, 8)},
             {"protocol", in.kind == dongle_kind::ref ? "REF" : "XRF"},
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
    j["updated"] = static_cast<long long>(now);
    return j.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
}

// Whole or not at all: a reader sees the old file or the new one, never a part.
void write_atomically(const char *path, const std::string &text) {
    const std::string tmp = std::string(path) + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    bool ok = f != nullptr;
    if (f) {
        ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        ok = std::fclose(f) == 0 && ok;
    }
    ok = ok && std::rename(tmp.c_str(), path) == 0;
    if (!ok) {
        std::remove(tmp.c_str());
        if (!last_write_failed) log_line("Failed to write status JSON %s\n", path);
    }
    last_write_failed = !ok;
}

std::shared_ptr<const std::string> publish(const std::string &text) {
    auto p = std::make_shared<const std::string>(text);
    std::lock_guard<std::mutex> lock(published_lock);
    published = p;
    return p;
}

// Writes and publishes when the content differs from the last written, or when forced.
// With no file, dashboard or window to take it, nothing is built at all.
void refresh(bool force) {
    const char *path = cfg().STATUS_JSON;
    if (!path[0] && !served && !brokered && !listener.load()) return;
    json j = status_object();
    std::string content = j.dump(-1, ' ', false, json::error_handler_t::replace);
    const bool changed = content != reported.written;
    if (!force && !changed) return;
    reported.written = std::move(content);
    reported.written_ms = clock_ms();
    const std::string text = document(j, wall_now());
    if (path[0]) write_atomically(path, text);
    auto p = publish(text);
    if (changed) last_change = std::move(p);

    status_listener_fn fn = listener.load();
    std::string lines = status_lines();
    if (fn && lines != last_lines) fn(lines);
    last_lines = std::move(lines);
}

}  // namespace

std::string status_json_text() {
    json j = status_object();
    return document(j, wall_now());
}

void status_json_changed() { refresh(true); }

void status_json_tick() {
    // On the air, the rewrite every STATUS_JSON_REFRESH seconds also catches what no hook
    // announced; comparing each second besides would build the document for nothing.
    if (!on_air_any())
        refresh(false);
    else if (clock_ms() - reported.written_ms >= STATUS_JSON_REFRESH * 1000)
        refresh(true);
}

std::string report_text(const char *s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n && s[i]; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

void status_json_fresh() {
    reported = report_state{};
    last_change = nullptr;
}

void status_json_served(bool on) {
    served = on;
    if (on) refresh(true);
}

void status_json_for_broker(bool on) {
    brokered = on;
    if (on) refresh(true);
}

std::shared_ptr<const std::string> status_json_last_change() { return last_change; }

std::shared_ptr<const std::string> status_json_published() {
    std::lock_guard<std::mutex> lock(published_lock);
    return published;
}

std::string status_lines() {
    const links_state &l = L();
    std::string s;
    for (int i = 0; i < 3; ++i) {
        const link_record &r = l.modules[i].link;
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
        s += "\n";
    }
    s += "Dongle users: " + std::to_string(l.dongle_users.size());
    return s;
}

void set_status_listener(status_listener_fn fn) {
    listener.store(fn);
}
