#include "reports/status_json.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/net.h"
#include "core/on_air.h"
#include "core/state.h"
#include "links/relink.h"

using nlohmann::json;

namespace {

std::mutex published_lock;  // held only to swap or copy the pointer
std::shared_ptr<const std::string> published = std::make_shared<const std::string>("{}");
std::atomic<status_listener_fn> listener{nullptr};
std::string last_lines;
bool last_write_failed = false;
bool served = false;  // a dashboard is running

// Callsigns and names come from outside: printable ASCII only, trailing spaces cut.
std::string clean(const char *s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n && s[i]; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Dates each link and dongle user from the first status that shows it as it is now.
void note_since(Engine &e, time_t now) {
    for (int i = 0; i < 3; ++i) {
        const link_record &r = e.to_remote_g2[i];
        std::string seen;
        if (link_in_use(r)) {
            char ip[16];
            ip_text(r.remote_addr, ip);
            seen = std::string(r.remote_call) + r.remote_module + ip + (r.connected ? "1" : "0");
        }
        if (seen != e.link_seen[i]) {
            e.link_seen[i] = seen;
            e.link_since[i] = now;
        }
    }
    for (auto it = e.dongle_since.begin(); it != e.dongle_since.end();) {
        auto in = e.inbound_list.find(it->first);
        if (in == e.inbound_list.end() || in->second->call != it->second.first)
            it = e.dongle_since.erase(it);
        else
            ++it;
    }
    for (const auto &kv : e.inbound_list)
        e.dongle_since.try_emplace(kv.first, std::string(kv.second->call), now);
}

json link_json(const Engine &e, int i) {
    const link_record &r = e.to_remote_g2[i];
    if (!link_in_use(r)) return nullptr;
    char ip[16];
    ip_text(r.remote_addr, ip);
    return {{"remote", clean(r.remote_call, 8)},
            {"remote_module", std::string(1, r.remote_module)},
            {"protocol", proto_name(r.proto)},
            {"address", ip},
            {"state", r.connected ? "connected" : "waiting"},
            {"since", static_cast<long long>(e.link_since[i])}};
}

json module_json(const Engine &e, int i) {
    json m = {{"module", std::string(1, static_cast<char>('A' + i))}, {"link", link_json(e, i)}};
    const home_record &h = e.home[i];
    if (h.call[0]) {
        m["home"] = {{"remote", clean(h.call, 8)}, {"remote_module", std::string(1, h.module)}};
        json rl = {{"state", relink_state(i)}};
        rl["next_try"] = h.next_try && !link_in_use(e.to_remote_g2[i]) ? json(static_cast<long long>(h.next_try))
                                                                        : json(nullptr);
        m["relink"] = rl;
    } else {
        m["home"] = nullptr;
        m["relink"] = {{"state", "none"}, {"next_try", nullptr}};
    }
    const air_record &a = e.on_air[i];
    if (a.active)
        m["on_air"] = {{"callsign", clean(a.my, 8)}, {"from", clean(a.from, sizeof a.from)},
                       {"since", static_cast<long long>(a.since)}};
    else
        m["on_air"] = nullptr;
    return m;
}

json status_object() {
    Engine &e = E();
    note_since(e, clock_now());
    json j;
    j["owner"] = clean(e.OWNER, 8);
    j["modules"] = json::array();
    for (int i = 0; i < 3; ++i) j["modules"].push_back(module_json(e, i));
    j["dongles"] = json::array();
    for (const auto &kv : e.inbound_list) {
        const inbound &in = *kv.second;
        auto s = e.dongle_since.find(kv.first);
        j["dongles"].push_back({{"callsign", clean(in.call, 8)},
                                {"protocol", in.client == 'p' ? "REF" : "XRF"},
                                {"address", kv.first},
                                {"module", in.mod == ' ' ? json(nullptr) : json(clean(&in.mod, 1))},
                                {"since", s != e.dongle_since.end() ? static_cast<long long>(s->second.second) : 0}});
    }
    // Newest first: dt_lh_list is ordered by "time=rpt" text.
    j["last_heard"] = json::array();
    for (auto it = e.lh_list.begin(); it != e.lh_list.end(); ++it) {
        const std::string &v = it->second;
        const size_t eq = v.find('=');
        j["last_heard"].push_back({{"callsign", clean(it->first.c_str(), 8)},
                                   {"repeater", eq == std::string::npos ? "" : clean(v.c_str() + eq + 1, 8)},
                                   {"time", eq == std::string::npos ? 0 : std::atoll(v.substr(0, eq).c_str())}});
    }
    std::stable_sort(j["last_heard"].begin(), j["last_heard"].end(),
                     [](const json &a, const json &b) { return a["time"].get<long long>() > b["time"].get<long long>(); });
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
        if (!last_write_failed) traceit("Failed to write status JSON %s\n", path);
    }
    last_write_failed = !ok;
}

void publish(const std::string &text) {
    auto p = std::make_shared<const std::string>(text);
    std::lock_guard<std::mutex> lock(published_lock);
    published = std::move(p);
}

// Writes and publishes when the content differs from the last written, or when forced.
// With no file, dashboard or window to take it, nothing is built at all.
void refresh(bool force) {
    Engine &e = E();
    if (!e.STATUS_JSON[0] && !served && !listener.load()) return;
    json j = status_object();
    std::string content = j.dump(-1, ' ', false, json::error_handler_t::replace);
    const time_t now = clock_now();
    if (!force && content == e.status_json_written) return;
    e.status_json_written = std::move(content);
    e.status_json_time = now;
    const std::string text = document(j, now);
    if (e.STATUS_JSON[0]) write_atomically(e.STATUS_JSON, text);
    publish(text);

    status_listener_fn fn = listener.load();
    std::string lines = status_lines();
    if (fn && lines != last_lines) fn(lines);
    last_lines = std::move(lines);
}

}  // namespace

std::string status_json_text() {
    json j = status_object();
    return document(j, clock_now());
}

void status_json_changed() { refresh(true); }

void status_json_tick() {
    const Engine &e = E();
    refresh(air_any() && clock_now() - e.status_json_time >= STATUS_JSON_REFRESH);
}

void status_json_served(bool on) {
    served = on;
    if (on) refresh(true);
}

std::shared_ptr<const std::string> status_json_published() {
    std::lock_guard<std::mutex> lock(published_lock);
    return published;
}

std::string status_lines() {
    const Engine &e = E();
    std::string s;
    for (int i = 0; i < 3; ++i) {
        const link_record &r = e.to_remote_g2[i];
        char line[160];
        if (link_in_use(r))
            std::snprintf(line, sizeof line, "%c: %s %c over %s, %s", 'A' + i, clean(r.remote_call, 8).c_str(),
                          r.remote_module, proto_name(r.proto), r.connected ? "connected" : "waiting");
        else
            std::snprintf(line, sizeof line, "%c: not linked", 'A' + i);
        s += line;
        const home_record &h = e.home[i];
        if (h.call[0]) {
            std::snprintf(line, sizeof line, ", home %s %c (%s)", clean(h.call, 8).c_str(), h.module, relink_state(i));
            s += line;
        }
        const air_record &a = e.on_air[i];
        if (a.active) s += ", on the air: " + clean(a.my, 8) + " from " + clean(a.from, sizeof a.from);
        s += "\n";
    }
    s += "Dongle users: " + std::to_string(e.inbound_list.size());
    return s;
}

void set_status_listener(status_listener_fn fn) {
    listener.store(fn);
}
