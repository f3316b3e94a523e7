#include "site/transmission.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>

#include <wx/thread.h>
#include <wx/utils.h>

#include "core/net.h"
#include "core/state.h"

gateway_sender::gateway_sender() : engine(engine_ptr()) {
    const Engine &e = *engine;
    std::memcpy(owner, e.OWNER, sizeof owner);
    owner[8] = '\0';
    delay_before_ = e.DELAY_BEFORE;
    delay_between_ = e.DELAY_BETWEEN;
    to_ = e.toLocalg2;
    // Our own descriptor of the same socket: an engine that closes its sockets while we
    // still send must not leave us sending on a number the process has reused meanwhile.
    sock_ = e.rptr_sock >= 0 ? fcntl(e.rptr_sock, F_DUPFD_CLOEXEC, 0) : -1;
    own_sock_ = sock_ >= 0;
    if (!own_sock_) sock_ = e.rptr_sock;
}

gateway_sender::~gateway_sender() {
    if (own_sock_) close(sock_);
    if (air_ < 0) return;
    // Our turn is over (or never came): the next transmission may have the air.
    air_turns &a = engine->air[air_];
    std::lock_guard<std::mutex> lock(a.mu);
    for (auto it = a.queue.begin(); it != a.queue.end(); ++it) {
        if (*it != place_) continue;
        a.queue.erase(it);
        break;
    }
    a.cv.notify_all();
}

bool gateway_sender::queue_for(char module) {
    const int idx = module_index(module);
    if (idx < 0 || air_ >= 0) return true;
    air_turns &a = engine->air[idx];
    std::lock_guard<std::mutex> lock(a.mu);
    if (a.queue.size() >= AIR_QUEUE_MAX) return false;
    air_ = idx;
    place_ = a.next_id++;
    a.queue.push_back(place_);
    return true;
}

bool gateway_sender::wait_turn() {
    if (air_ < 0) return true;
    air_turns &a = engine->air[air_];
    std::unique_lock<std::mutex> lock(a.mu);
    while (a.queue.front() != place_) {
        if (!engine->keep_running.load()) return false;
        // Woken whenever a turn ends; the time-out only notices a stopping engine.
        a.cv.wait_for(lock, std::chrono::milliseconds(200));
    }
    return true;
}

// A generator of our own: the C library's shared one is not safe across threads. Seeded
// on the sending thread, so transmissions started in the same second still differ.
void gateway_sender::seed() {
    rng_.seed(static_cast<uint32_t>(clock_now()) + static_cast<uint32_t>(wxThread::GetCurrentId()));
}

void gateway_sender::draw_stream_id(unsigned char sid[2]) {
    const unsigned v = rng_() & 0xFFFF;
    sid[0] = static_cast<unsigned char>(v & 0xFF);
    sid[1] = static_cast<unsigned char>(v >> 8);
}

void gateway_sender::next_stream_id(unsigned char sid[2]) {
    const unsigned char prev[2] = {sid[0], sid[1]};
    do draw_stream_id(sid);
    while (sid[0] == prev[0] && sid[1] == prev[1]);
}

void gateway_sender::send(const unsigned char *frame, size_t len) const { send_to(sock_, frame, len, to_); }

void gateway_sender::wait_before() const { wxSleep(delay_before_); }

void gateway_sender::wait_between() const { wxMilliSleep(delay_between_); }
