#include "loop.h"

#include <sys/select.h>

#include <cstring>

#include "announce_request.h"
#include "link_request.h"
#include "log.h"
#include "log_limit.h"
#include "on_air.h"
#include "ref.h"
#include "relink.h"
#include "rptr.h"
#include "state.h"
#include "status_file.h"
#include "status_json.h"
#include "xrf.h"

namespace {
// Lowers a countdown by one; true when it is (or becomes) negative.
bool expired(int16_t &countdown) {
    if (countdown < 0) return true;
    --countdown;
    return countdown < 0;
}
}  // namespace

void runit_start() {
    Engine &e = E();
    std::memset(e.notify_msg, 0, sizeof e.notify_msg);
    e.last_tick = clock_now();
    char startup_module = 0;
    if (std::strlen(e.LINK_AT_STARTUP) >= 8) {
        const char from = e.LINK_AT_STARTUP[0];
        const char to = e.LINK_AT_STARTUP[7];
        if (module_index(from) >= 0 && module_index(to) >= 0) {
            char call[9];
            std::memcpy(call, e.LINK_AT_STARTUP + 1, 6);
            call[6] = call[7] = ' ';
            call[8] = '\0';
            request_link(from, call, to);
            startup_module = from;
        }
        std::memset(e.LINK_AT_STARTUP, 0, sizeof e.LINK_AT_STARTUP);
    }
    relink_start(startup_module);
}

void tick() {
    Engine &e = E();
    log_limit_sweep();
    unsigned char keepalive[9];
    std::memcpy(keepalive, e.OWNER, 8);
    keepalive[8] = 0;

    bool removed = false;
    for (auto it = e.inbound_list.begin(); it != e.inbound_list.end();) {
        inbound &in = *it->second;
        if (in.client == 'x')
            send_to(e.xrf_g2_sock, keepalive, sizeof keepalive, in.addr);
        else
            ref_send_ack(in.addr);
        if (expired(in.countdown)) {
            traceit("call=%s timeout, removing %s, users=%d\n", in.call, it->first.c_str(),
                    static_cast<int>(e.inbound_list.size()) - 1);
            it = e.inbound_list.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    if (removed) print_status_file();

    for (int i = 0; i < 3; ++i) {
        const link_record &r = e.to_remote_g2[i];
        if (!link_in_use(r) || !link_is_xrf(r)) continue;
        bool first = true;
        for (int j = 0; j < i; ++j)
            if (std::strcmp(e.to_remote_g2[j].remote_call, r.remote_call) == 0) first = false;
        if (first) send_to(e.xrf_g2_sock, keepalive, sizeof keepalive, r.remote_addr);
    }

    for (link_record &r : e.to_remote_g2) {
        if (!link_in_use(r) || !expired(r.countdown)) continue;
        traceit("Unlinked from [%s] mod %c\n", r.remote_call, r.remote_module);
        announce("%c_unlinked.dat_UNLINKED_TIMEOUT", r.local_module);
        clear_link(r);
        print_status_file();
    }

    air_tick();
    relink_tick();
    status_json_tick();
}

bool runit_pass(long wait_us) {
    Engine &e = E();
    if (!e.keep_running.load()) return false;
    log_reopen_if_requested();

    if (clock_now() - e.last_tick >= 1) {
        tick();
        e.last_tick = clock_now();
    }

    fd_set fds;
    FD_ZERO(&fds);
    int maxfd = -1;
    for (int s : {e.xrf_g2_sock, e.ref_g2_sock, e.rptr_sock}) {
        if (s < 0 || s >= FD_SETSIZE) continue;
        FD_SET(s, &fds);
        if (s > maxfd) maxfd = s;
    }
    struct timeval tv;
    tv.tv_sec = 0;
    tv.tv_usec = wait_us;
    // A failed wait is not examined: the reads below then find nothing.
    if (select(maxfd + 1, &fds, nullptr, nullptr, &tv) <= 0) return true;

    if (e.xrf_g2_sock >= 0 && FD_ISSET(e.xrf_g2_sock, &fds)) xrf_receive();
    if (e.ref_g2_sock >= 0 && FD_ISSET(e.ref_g2_sock, &fds)) ref_receive();
    if (e.rptr_sock >= 0 && FD_ISSET(e.rptr_sock, &fds)) rptr_receive();
    return true;
}

void runit() {
    runit_start();
    while (runit_pass()) {
    }
}
