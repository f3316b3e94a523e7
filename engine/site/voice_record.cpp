// SPDX-License-Identifier: GPL-2.0-or-later
#include "site/voice_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/clock.h"
#include "core/config.h"
#include "core/dvtool.h"
#include "core/frames.h"
#include "core/log.h"
#include "core/state.h"
#include "links/streams.h"
#include "site/echo.h"

namespace {

// Records a phrase from a module's air and keeps it as a DVTOOL file. recording_arm marks the
// module, take_begin turns that into a recording when an administrator's stream starts, and
// take_keep trims the frames and writes them. recordings_tick ends armings that ran out and takes
// whose stream fell silent. The arming lives in the site state and the status shows a copy, so
// show has to follow every change to it.
char letter(int idx) { return static_cast<char>('A' + idx); }

// The status shows what each module is armed for.
void show(int idx) {
    const phrase_arming &a = S().modules[idx].arming;
    Engine::recording_shown &r = E().recordings_shown[idx];
    r.armed = a.armed;
    std::snprintf(r.name, sizeof r.name, "%s", a.armed ? phrase_text(a.name).c_str() : "");
    r.until_ms = a.armed ? a.until_ms : 0;
    json_changed();
}

// The take as a DVTOOL stream: one header as the announcements carry, the voice renumbered
// from 0, the sync pattern where seq is 0, the end mark on the last frame only.
dvtool_records take_records(const echo_recording &r, char module) {
    // The file holds stream id 0, 0: a composition takes only the voice bytes from it and draws
    // its own id when it plays.
    static const unsigned char no_stream[2] = {0, 0};
    const size_t n = r.frames.size() / ECHO_FRAME_BYTES;
    dvtool_records out(1, std::vector<unsigned char>(DSVT_HEADER_LEN));
    voice_header(out[0].data(), cfg().OWNER, module, no_stream);
    for (size_t k = 0; k < n; ++k) {
        std::vector<unsigned char> v(DSVT_VOICE_LEN);
        // Of the 12 bytes recorded for a frame only the 9 voice bytes are wanted; the speaker's
        // own slow data is replaced. 100 frames make 101 records, the header included.
        voice_frame(v.data(), no_stream, static_cast<int>(k), k + 1 == n, &r.frames[k * ECHO_FRAME_BYTES],
                    k % 21 == 0 ? SLOW_SYNC : SLOW_EMPTY);
        out.push_back(std::move(v));
    }
    return out;
}

// Written beside the old file and put in its place whole, so a failed write leaves it.
bool write_take(const std::string &path, const dvtool_records &records, std::string &why) {
    // In the same directory as path, so the rename stays within one file system and replaces the
    // old file in one step.
    const std::string tmp = path + ".tmp";
    if (!dvtool_write(tmp.c_str(), records)) {
        // Built before unlink, which could change errno.
        why = "cannot write " + tmp + ": " + std::strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        why = "cannot rename " + tmp + " to " + path + ": " + std::strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace

// Returns null when armed, else the reason as a constant string. A module holds one arming: a
// second request replaces the name and starts the time anew.
const char *recording_arm(int idx, const phrase_name &name, const unsigned char *by_stream) {
    if (idx < 0 || idx > 2) return "the module is A, B or C";
    if (!cfg().ANNOUNCE_DIR[0]) return "ANNOUNCE_DIR is not set";
    phrase_arming &a = S().modules[idx].arming;
    if (a.armed) log_line("Recording %s on mod %c replaced\n", phrase_text(a.name).c_str(), letter(idx));
    a.armed = true;
    a.name = name;
    a.until_ms = clock_ms() + ARMING_SECONDS * 1000;
    // From the air, the asking stream is remembered so that take_begin can pass it over; 0, 0
    // stands for a request without one.
    if (by_stream)
        std::memcpy(a.by_stream, by_stream, 2);
    else
        a.by_stream[0] = a.by_stream[1] = 0;
    log_line("Recording %s armed on mod %c for %d s\n", phrase_text(name).c_str(), letter(idx), ARMING_SECONDS);
    show(idx);
    return nullptr;
}

bool recording_armed(int idx, phrase_name &name, int64_t &until_ms) {
    if (idx < 0 || idx > 2) return false;
    const phrase_arming &a = S().modules[idx].arming;
    // name and until_ms are left as they were when nothing is armed.
    if (!a.armed) return false;
    name = a.name;
    until_ms = a.until_ms;
    return true;
}

void take_begin(int idx, const unsigned char sid[2], const char *my) {
    phrase_arming &a = S().modules[idx].arming;
    if (!a.armed || std::memcmp(a.by_stream, sid, 2) == 0) return;
    // my must hold at least 8 characters, padding blanks included. Someone who is no administrator
    // does not use up the arming: it waits for the next transmission.
    if (!cfg().admin.count(std::string(my, 8))) return;
    // Cleared at the start of the take, so one arming gives one recording and its time limit no
    // longer applies while the phrase is spoken. The name stays in place for the lines below.
    a.armed = false;
    show(idx);
    log_line("Recording %s on mod %c from %s\n", phrase_text(a.name).c_str(), letter(idx), call_cut(my).c_str());
    recorder_start(idx, sid, my, &a.name);
}

bool take_keep(int idx, echo_recording &r) {
    // Silence after the last word is not kept; silence between words is.
    size_t n = r.frames.size() / ECHO_FRAME_BYTES;
    while (n > 0 && is_silent_voice(&r.frames[(n - 1) * ECHO_FRAME_BYTES])) --n;
    // 100 frames of which the last 12 are silent become 88. The recorder's own buffer is cut, so r
    // is shorter afterwards.
    r.frames.resize(n * ECHO_FRAME_BYTES);
    if (n == 0) {
        take_not_kept(idx, r, "nothing but silence");
        return false;
    }
    const config &c = cfg();
    // Only a phrase of the voice set lives in the subdirectory. It is made at the first such take;
    // later ones get EEXIST, which is no failure.
    if (r.name.voice) {
        const std::string dir = std::string(c.ANNOUNCE_DIR) + "/voice";
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            const std::string why = "cannot make " + dir + ": " + std::strerror(errno);
            take_not_kept(idx, r, why.c_str());
            return false;
        }
    }
    const std::string path = phrase_path(c.ANNOUNCE_DIR, r.name);
    std::string why;
    if (!write_take(path, take_records(r, letter(idx)), why)) {
        take_not_kept(idx, r, why.c_str());
        return false;
    }
    log_line("Recording %s on mod %c kept: %zu frames in %s\n", phrase_text(r.name).c_str(), letter(idx), n,
             path.c_str());
    return true;
}

void take_not_kept(int idx, const echo_recording &r, const char *reason) {
    log_line("Recording %s on mod %c not kept: %s\n", phrase_text(r.name).c_str(), letter(idx), reason);
}

void recordings_tick() {
    const int64_t now = clock_ms();
    for (int i = 0; i < 3; ++i) {
        module_site &m = S().modules[i];
        if (m.arming.armed && now >= m.arming.until_ms) {
            m.arming.armed = false;
            show(i);
            log_line("Recording %s on mod %c expired\n", phrase_text(m.arming.name).c_str(), letter(i));
        }
        const echo_recording &r = m.echo;
        // ON_AIR_SILENCE is in seconds. Only takes are ended here; an echo recording is left
        // alone.
        if (r.active && r.take && now - r.last_frame_ms > ON_AIR_SILENCE * 1000) {
            // r is the module's live recorder, so its name is logged before recorder_stop is
            // called.
            take_not_kept(i, r, "the transmission stopped without its end");
            recorder_stop(i);
        }
    }
}
