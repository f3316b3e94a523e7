#include "core/last_heard.h"

#include <cstdio>

#include "core/net.h"
#include "core/state.h"

void update_lh(const char *my, const char *rpt) {
    Engine &e = E();
    const std::string key(my, 8);
    auto it = e.lh_list.find(key);
    if (it != e.lh_list.end()) {
        e.dt_lh_list.erase(it->second);
    } else if (e.lh_list.size() >= 39) {
        if (!e.dt_lh_list.empty()) {
            auto c = e.lh_list.find(e.dt_lh_list.begin()->second);
            e.lh_list.erase(c != e.lh_list.end() ? c : e.lh_list.begin());
        } else {
            e.lh_list.erase(e.lh_list.begin());
        }
    }
    char v[64];
    snprintf(v, sizeof v, "%ld=%.8s", static_cast<long>(clock_now()), rpt);
    e.lh_list[key] = v;
    e.dt_lh_list[v] = key;
    if (e.dt_lh_list.size() > 39) e.dt_lh_list.erase(e.dt_lh_list.begin());
}
