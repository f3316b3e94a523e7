#include "site/announce.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/frames.h"
#include "core/log.h"
#include "core/net.h"
#include "core/state.h"

namespace {
constexpr unsigned int THREAD_STACK = 0x50000;
constexpr size_t DVTOOL_PREFIX = 10;  // "DVTOOL" and four bytes we do not examine
}  // namespace

void audio_notify(const char *request) {
    if (!E().ANNOUNCE) return;
    auto *t = new (std::nothrow) AUDIO_NOTIFY_THREAD();
    if (!t) {
        traceit("Failed to allocate for audio_notify thread for mod %c\n", request[0]);
        return;
    }
    t->set_data(request);
    if (!t->queue()) {
        traceit("Too many transmissions waiting for mod %c, %s not played\n", request[0], t->request);
        delete t;
        return;
    }
    if (t->Create(THREAD_STACK) != wxTHREAD_NO_ERROR) {
        traceit("Failed to create audio_notify thread for mod %c\n", request[0]);
        delete t;
        return;
    }
    if (t->Run() != wxTHREAD_NO_ERROR) {
        traceit("Failed to run audio_notify thread for mod %c\n", request[0]);
        delete t;
    }
}

bool play_announcement(FILE *f, const char *path, char mod, const char *text, gateway_sender &sender) {
    unsigned char prefix[DVTOOL_PREFIX];
    if (fread(prefix, 1, sizeof prefix, f) != sizeof prefix) {
        traceit("Cant read first 10 bytes from %s\n", path);
        return false;
    }
    if (std::memcmp(prefix, "DVTOOL", 6) != 0) {
        traceit("DVTOOL keyword not found in %s\n", path);
        return false;
    }
    sender.seed();
    unsigned char sid[2] = {0, 0};
    int next_text_frame = 1;
    unsigned char rec[DSVT_HEADER_LEN];

    while (sender.engine->keep_running.load()) {
        unsigned char lw[2];
        if (fread(lw, 1, 2, f) != 2) break;
        const size_t len = static_cast<size_t>(lw[0] | (lw[1] << 8));
        if (len == DSVT_HEADER_LEN) {
            // Successive streams of one file must be told apart by the gateway.
            sender.next_stream_id(sid);
        } else if (len != DSVT_VOICE_LEN) {
            traceit("Not 56-byte and not 27-byte in %s\n", path);
            break;
        }
        if (fread(rec, 1, len, f) != len) {
            sender.wait_between();
            continue;
        }
        if (std::memcmp(rec, "DSVT", 4) != 0) {
            traceit("DVST not found in %s\n", path);
            break;
        }
        if (rec[DSVT_STREAM_KIND] != STREAM_KIND_VOICE) {
            traceit("Not Voice type in %s\n", path);
            break;
        }
        if (rec[DSVT_FRAME_TYPE] != FRAME_TYPE_HEADER && rec[DSVT_FRAME_TYPE] != FRAME_TYPE_VOICE) {
            traceit("Not a valid record type in %s\n", path);
            break;
        }
        std::memcpy(rec + DSVT_STREAMID, sid, 2);
        if (len == DSVT_HEADER_LEN) {
            set_call_module(rec + DSVT_RPT2, sender.owner, mod);
            set_call_module(rec + DSVT_RPT1, sender.owner, 'G');
            std::memcpy(rec + DSVT_UR, "CQCQCQ  ", 8);
            std::memcpy(rec + DSVT_MY, sender.owner, 6);
            std::memcpy(rec + DSVT_MY + 6, "  ", 2);
            std::memcpy(rec + DSVT_SFX, "RPTR", 4);
            header_crc(rec);
        } else if (text && std::memcmp(rec + DSVT_SLOW_DATA, SLOW_SYNC, 3) != 0) {
            if (next_text_frame <= 8)
                slow_text_triple(text, next_text_frame++, rec + DSVT_SLOW_DATA);
            else
                std::memcpy(rec + DSVT_SLOW_DATA, SLOW_EMPTY, 3);
        }
        sender.send(rec, len);
        sender.wait_between();
    }
    return true;
}

AUDIO_NOTIFY_THREAD::AUDIO_NOTIFY_THREAD() : wxThread(wxTHREAD_DETACHED) {
    std::memcpy(announce_dir_, sender_.engine->ANNOUNCE_DIR, sizeof announce_dir_);
    announce_dir_[sizeof announce_dir_ - 1] = '\0';
}

void AUDIO_NOTIFY_THREAD::set_data(const char *req) {
    std::strncpy(request, req, sizeof request - 1);
    request[sizeof request - 1] = '\0';
}

bool AUDIO_NOTIFY_THREAD::queue() { return sender_.queue_for(request[0]); }

void AUDIO_NOTIFY_THREAD::OnExit() {}

void *AUDIO_NOTIFY_THREAD::Entry() {
    char text[21];
    std::memset(text, ' ', 20);
    text[20] = '\0';

    const char mod = request[0];
    if (module_index(mod) < 0) {
        traceit("Invalid module %c in %s\n", mod, request);
        return nullptr;
    }
    char *dat = std::strstr(request, ".dat");
    if (!dat) {
        traceit("Incorrect filename in %s\n", request);
        return nullptr;
    }
    const bool has_text = dat[4] == '_';
    if (has_text) {
        const char *src = dat + 5;
        std::memcpy(text, src, strnlen(src, 20));
        for (int i = 0; i < 20; ++i) {
            text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
            if (text[i] == '_') text[i] = ' ';
        }
        dat[4] = '\0';
    }

    if (!sender_.wait_turn()) return nullptr;  // the engine is stopping
    sender_.wait_before();

    char path[260];
    // A longer path is cut to what fits, as every path of the engine is.
    if (snprintf(path, sizeof path, "%s/%s", announce_dir_, request + 2) >= static_cast<int>(sizeof path))
        path[sizeof path - 1] = '\0';
    traceit("sending File:[%s], mod:[%c], RADIO_ID=[%s]\n", path, mod, text);

    FILE *f = fopen(path, "rb");
    if (!f) {
        traceit("Failed to open file %s for reading\n", path);
        return nullptr;
    }

    const bool played = play_announcement(f, path, mod, has_text ? text : nullptr, sender_);
    fclose(f);
    if (!played) return nullptr;
    traceit("finished sending File to mod:[%c]\n", mod);
    return nullptr;
}
