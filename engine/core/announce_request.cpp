#include "core/announce_request.h"

#include <cstdarg>
#include <cstdio>

void announce(const char *fmt, ...) {
    Engine &e = E();
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(e.notify_msg, sizeof e.notify_msg, fmt, ap);
    va_end(ap);
    e.announce_requests.emplace_back(e.notify_msg);
}

void announce_linked(const link_record &r, const char *file) {
    announce("%c_%s.dat_LINKED_%s_%c", r.local_module, file, call_cut(r.remote_call).c_str(), r.remote_module);
}

bool take_announce_request(std::string &out) {
    Engine &e = E();
    if (e.announce_requests.empty()) return false;
    out = std::move(e.announce_requests.front());
    e.announce_requests.pop_front();
    return true;
}
