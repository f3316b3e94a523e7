// SPDX-License-Identifier: GPL-2.0-or-later
#include "core/announce_request.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/state.h"

// Turns requests for announcements into fixed-size records and keeps them in the engine's
// announcements queue until they are played. announcement_of builds a record; announce and
// announce_target add one at the back, the latter with the link target filled in.
// take_announcement removes from the front, so they come out in the order asked for.
const char *announce_file_name(announce_file f) {
    switch (f) {
    case announce_file::linked: return "linked.dat";
    case announce_file::already_linked: return "already_linked.dat";
    case announce_file::unlinked: return "unlinked.dat";
    case announce_file::already_unlinked: return "already_unlinked.dat";
    case announce_file::id: return "id.dat";
    case announce_file::failed_linked: return "failed_linked.dat";
    }
    return "";
}

announcement announcement_of(char module, announce_file file, const char *text) {
    announcement a{};
    a.module = module;
    a.file = file;
    if (text) {
        const size_t n = strnlen(text, 20);
        // Only 20 of the 21 bytes are written; the zero from a{} ends the text. An empty text
        // gives 20 spaces, while a null one leaves the field empty.
        std::memset(a.text, ' ', 20);
        for (size_t i = 0; i < n; ++i) a.text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    }
    return a;
}

void announce(char module, announce_file file, const char *text) {
    E().announcements.push_back(announcement_of(module, file, text));
}

void announce_target(char module, announce_file file, const char *text, const char *call, char call_module) {
    announcement a = announcement_of(module, file, text);
    std::snprintf(a.call, sizeof a.call, "%.8s", call);
    a.call_module = call_module;
    E().announcements.push_back(a);
}

bool take_announcement(announcement &out) {
    Engine &e = E();
    if (e.announcements.empty()) return false;
    out = e.announcements.front();
    e.announcements.pop_front();
    return true;
}
