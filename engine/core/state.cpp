// SPDX-License-Identifier: GPL-2.0-or-later
#include "core/state.h"

#include <sys/stat.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

#include "core/net.h"

namespace {
std::unique_ptr<Engine> g_engine;
}  // namespace

Engine::Engine() : batch(new send_batch()) {
    for (auto &family : link_socks)
        for (int &s : family) s = -1;
    wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Engine::~Engine() {
    resolver.reset();
    if (wake_fd >= 0) close(wake_fd);
}

Engine &E() { return *g_engine; }

void core_fresh() {
    g_engine = std::make_unique<Engine>();
    // The defaults are read as a file would be, by the key readers, which need the engine.
    config_use(config_defaults());
}

namespace {
// Made up front, so E() and cfg() are ready before anything else runs.
const bool g_engine_made = (core_fresh(), true);
}  // namespace

void engine_wake() {
    Engine &e = E();
    if (e.wake_fd >= 0) {
        const uint64_t one = 1;
        (void)!write(e.wake_fd, &one, sizeof one);
    }
}

void engine_stop() {
    E().keep_running.store(false);
    engine_wake();
}

int module_index(char m) {
    switch (m) {
    case 'A': return 0;
    case 'B': return 1;
    case 'C': return 2;
    default: return -1;
    }
}

std::string call_cut(const char *call) {
    std::string s(call, strnlen(call, 8));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

bool matches_callsign_pattern(const char *call) {
    const Engine &e = E();
    // Byte by byte in the classic locale: odd bytes cannot turn into a matching text.
    return e.callsign_pattern && std::regex_match(call, *e.callsign_pattern);
}

file_signature file_signature_of(const struct stat &st) {
    file_signature sig;
    sig.exists = true;
    sig.is_directory = S_ISDIR(st.st_mode);
    sig.dev = st.st_dev;
    sig.ino = st.st_ino;
    sig.size = st.st_size;
    sig.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return sig;
}

file_signature path_signature(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? file_signature_of(st) : file_signature{};
}
