/*
 * Rewrites the whole status file on each call: one comma-separated line per inbound user, then one
 * per connected link, stamped with one shared local time.
 */
#include "status_file.h"

#include <cstdio>

#include "log.h"
#include "state.h"
#include "status_json.h"

void print_status_file() {
    Engine &e = E();
    status_json_changed();
    FILE *f = fopen(e.STATUS_FILE, "w");
    if (!f) {
        traceit("Failed to create status file %s\n", e.STATUS_FILE);
        return;
    }
    struct tm tm;
    clock_local(clock_now(), &tm);
    // tm_mon counts from 0 and tm_year from 1900, so a tm_year of 124 prints as 24.
    const int mon = tm.tm_mon + 1, day = tm.tm_mday, yy = tm.tm_year % 100;
    for (const auto &kv : e.inbound_list) {
        const inbound &in = *kv.second;
        fprintf(f, "%c,%.8s,%c,%s,%02d%02d%02d,%02d:%02d:%02d\n", in.client, in.call, in.client, kv.first.c_str(), mon, day,
                yy, tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    for (const link_record &r : e.to_remote_g2) {
        // A link still waiting for its answer is left out.
        if (r.connected != 1) continue;
        char ip[16];
        ip_text(r.remote_addr, ip);
        fprintf(f, "%c,%.8s,%c,%s,%02d%02d%02d,%02d:%02d:%02d\n", r.local_module, r.remote_call, r.remote_module, ip, mon,
                day, yy, tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    fclose(f);
}
