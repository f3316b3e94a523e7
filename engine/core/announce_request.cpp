#include "core/announce_request.h"

#include <cstdarg>
#include <cstdio>

#include "site/announce.h"

void announce(const char *fmt, ...) {
    Engine &e = E();
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(e.notify_msg, sizeof e.notify_msg, fmt, ap);
    va_end(ap);
    audio_notify(e.notify_msg);
}

void announce_linked(const link_record &r, const char *file) {
    announce("%c_%s.dat_LINKED_%s_%c", r.local_module, file, call_cut(r.remote_call).c_str(), r.remote_module);
}
