#include "site/announce.h"

#include <cctype>
#include <cstring>

#include "core/frames.h"
#include "core/log.h"
#include "core/state.h"

namespace {
constexpr size_t DVTOOL_PREFIX = 10;  // "DVTOOL" and four bytes we do not examine

// The end of a playback, whether the file ended or a record was faulty.
bool finish(transmission &t) {
    t.file.reset();
    traceit("finished sending File to mod:[%c]\n", t.module);
    return false;
}
}  // namespace

void audio_notify(const char *request) {
    Engine &e = E();
    if (!e.ANNOUNCE) return;
    transmission t;
    t.kind = air_kind::announcement;
    std::strncpy(t.request, request, sizeof t.request - 1);
    std::memset(t.text, ' ', 20);

    const char mod = t.request[0];
    if (module_index(mod) < 0) {
        traceit("Invalid module %c in %s\n", mod, t.request);
        return;
    }
    char *dat = std::strstr(t.request, ".dat");
    if (!dat) {
        traceit("Incorrect filename in %s\n", t.request);
        return;
    }
    t.module = mod;
    t.has_text = dat[4] == '_';
    if (t.has_text) {
        const char *src = dat + 5;
        std::memcpy(t.text, src, strnlen(src, 20));
        for (int i = 0; i < 20; ++i) {
            t.text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(t.text[i])));
            if (t.text[i] == '_') t.text[i] = ' ';
        }
        dat[4] = '\0';
    }
    char asked[sizeof t.request];
    std::strncpy(asked, request, sizeof asked - 1);
    asked[sizeof asked - 1] = '\0';
    if (!air_queue(std::move(t))) traceit("Too many transmissions waiting for mod %c, %s not played\n", mod, asked);
}

bool announcement_open(transmission &t, FILE *f) {
    t.file.reset(f);
    unsigned char prefix[DVTOOL_PREFIX];
    if (fread(prefix, 1, sizeof prefix, f) != sizeof prefix) {
        traceit("Cant read first 10 bytes from %s\n", t.path);
        t.file.reset();
        return false;
    }
    if (std::memcmp(prefix, "DVTOOL", 6) != 0) {
        traceit("DVTOOL keyword not found in %s\n", t.path);
        t.file.reset();
        return false;
    }
    return true;
}

bool announcement_step(transmission &t) {
    Engine &e = E();
    if (!t.file) {
        // A longer path is cut to what fits, as every path of the engine is.
        if (snprintf(t.path, sizeof t.path, "%s/%s", e.ANNOUNCE_DIR, t.request + 2) >= static_cast<int>(sizeof t.path))
            t.path[sizeof t.path - 1] = '\0';
        traceit("sending File:[%s], mod:[%c], RADIO_ID=[%s]\n", t.path, t.module, t.text);
        FILE *f = fopen(t.path, "rb");
        if (!f) {
            traceit("Failed to open file %s for reading\n", t.path);
            return false;
        }
        if (!announcement_open(t, f)) return false;
    }

    FILE *f = t.file.get();
    unsigned char lw[2];
    if (fread(lw, 1, 2, f) != 2) return finish(t);
    const size_t len = static_cast<size_t>(lw[0] | (lw[1] << 8));
    if (len == DSVT_HEADER_LEN) {
        // Successive streams of one file must be told apart by the gateway.
        air_stream_id(t.stream_id, t.stream_id);
    } else if (len != DSVT_VOICE_LEN) {
        traceit("Not 56-byte and not 27-byte in %s\n", t.path);
        return finish(t);
    }
    unsigned char rec[DSVT_HEADER_LEN];
    if (fread(rec, 1, len, f) != len) return true;  // a record cut short: its time passes unsent
    if (std::memcmp(rec, "DSVT", 4) != 0) {
        traceit("DVST not found in %s\n", t.path);
        return finish(t);
    }
    if (rec[DSVT_STREAM_KIND] != STREAM_KIND_VOICE) {
        traceit("Not Voice type in %s\n", t.path);
        return finish(t);
    }
    if (rec[DSVT_FRAME_TYPE] != FRAME_TYPE_HEADER && rec[DSVT_FRAME_TYPE] != FRAME_TYPE_VOICE) {
        traceit("Not a valid record type in %s\n", t.path);
        return finish(t);
    }
    std::memcpy(rec + DSVT_STREAMID, t.stream_id, 2);
    if (len == DSVT_HEADER_LEN) {
        set_call_module(rec + DSVT_RPT2, e.OWNER, t.module);
        set_call_module(rec + DSVT_RPT1, e.OWNER, 'G');
        std::memcpy(rec + DSVT_UR, "CQCQCQ  ", 8);
        std::memcpy(rec + DSVT_MY, e.OWNER, 6);
        std::memcpy(rec + DSVT_MY + 6, "  ", 2);
        std::memcpy(rec + DSVT_SFX, "RPTR", 4);
        header_crc(rec);
    } else if (t.has_text && std::memcmp(rec + DSVT_SLOW_DATA, SLOW_SYNC, 3) != 0) {
        if (t.next_text_frame <= 8)
            slow_text_triple(t.text, t.next_text_frame++, rec + DSVT_SLOW_DATA);
        else
            std::memcpy(rec + DSVT_SLOW_DATA, SLOW_EMPTY, 3);
    }
    air_send(rec, len);
    return true;
}
