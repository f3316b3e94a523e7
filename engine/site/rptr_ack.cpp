#include "site/rptr_ack.h"

#include <cstdio>
#include <cstring>

#include "core/frames.h"
#include "core/log.h"
#include "core/net.h"
#include "core/state.h"

const unsigned char ack_voice[9] = {0x4E, 0x8D, 0x32, 0x88, 0x26, 0x1A, 0x3F, 0x61, 0xE8};

namespace {
// What header and voice frames of the acknowledgement have in common; the rest is zero.
void start_frame(unsigned char *f, size_t len, unsigned char frame_type, const unsigned char sid[2]) {
    std::memset(f, 0, len);
    std::memcpy(f, "DSVT", 4);
    f[DSVT_FRAME_TYPE] = frame_type;
    f[DSVT_STREAM_KIND] = STREAM_KIND_VOICE;
    f[DSVT_AUX + 1] = 0x01;
    std::memcpy(f + DSVT_STREAMID, sid, 2);
}
}  // namespace

RPTR_ACK_THREAD::RPTR_ACK_THREAD() : wxThread(wxTHREAD_DETACHED) {
    std::memset(radio_id, ' ', 20);
    radio_id[20] = '\0';
}

void RPTR_ACK_THREAD::set_data(int16_t idx) {
    char text[32];
    if (idx < 0 || idx > 2) {
        // Not a module of ours: nothing in the link table to read.
        snprintf(text, sizeof text, "%-20s", "NOT LINKED");
    } else {
        const link_record &r = sender_.engine->to_remote_g2[idx];
        module = static_cast<char>('A' + idx);
        if (r.connected)
            snprintf(text, sizeof text, "LINKED TO %-8.8s%c ", r.remote_call, r.remote_module);
        else if (link_in_use(r))
            snprintf(text, sizeof text, "TRYING    %-8.8s%c ", r.remote_call, r.remote_module);
        else
            snprintf(text, sizeof text, "%-20s", "NOT LINKED");
    }
    std::memcpy(radio_id, text, 20);
    radio_id[20] = '\0';
    queued_ = module_index(module) < 0 || sender_.queue_for(module);
}

void RPTR_ACK_THREAD::OnExit() {}

void *RPTR_ACK_THREAD::Entry() {
    // After the transmissions asked for before us on this module, never across them.
    if (!queued_) {
        traceit("Too many transmissions waiting for mod %c, ACK not sent\n", module);
        return nullptr;
    }
    if (!sender_.wait_turn()) return nullptr;  // the engine is stopping
    sender_.seed();
    unsigned char sid[2];
    sender_.draw_stream_id(sid);

    unsigned char hdr[DSVT_HEADER_LEN];
    start_frame(hdr, sizeof hdr, FRAME_TYPE_HEADER, sid);
    hdr[DSVT_SEQ] = 0x80;
    set_call_module(hdr + DSVT_RPT2, sender_.owner, module);
    set_call_module(hdr + DSVT_RPT1, sender_.owner, 'G');
    std::memcpy(hdr + DSVT_UR, "CQCQCQ  ", 8);
    set_call_module(hdr + DSVT_MY, sender_.owner, module);
    std::memcpy(hdr + DSVT_SFX, "RPTR", 4);
    header_crc(hdr);

    unsigned char voice[DSVT_VOICE_LEN];
    start_frame(voice, sizeof voice, FRAME_TYPE_VOICE, sid);

    sender_.wait_before();
    traceit("sending ACK+text, mod:[%c], RADIO_ID=[%s]\n", module, radio_id);

    sender_.send(hdr, sizeof hdr);
    sender_.wait_between();

    for (int k = 0; k <= 8; ++k) {
        voice[DSVT_SEQ] = static_cast<unsigned char>(k);
        std::memcpy(voice + DSVT_VOICE, ack_voice, sizeof ack_voice);
        if (k == 0)
            std::memcpy(voice + DSVT_SLOW_DATA, SLOW_SYNC, 3);
        else
            slow_text_triple(radio_id, k, voice + DSVT_SLOW_DATA);
        sender_.send(voice, sizeof voice);
        sender_.wait_between();
    }

    voice[DSVT_SEQ] = 9 | SEQ_END;
    std::memset(voice + DSVT_VOICE, 0, 9);
    std::memcpy(voice + DSVT_SLOW_DATA, SLOW_EMPTY, 3);
    sender_.send(voice, sizeof voice);

    traceit("finished sending ACK+text to mod:[%c]\n", module);
    return nullptr;
}
