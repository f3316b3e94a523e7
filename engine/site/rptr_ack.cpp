// SPDX-License-Identifier: GPL-2.0-or-later
#include "site/rptr_ack.h"

#include <cstdio>
#include <cstring>

#include "core/config.h"
#include "core/frames.h"
#include "core/log.h"
#include "links/link_record.h"
#include "site/transmission.h"

// The extern declaration in rptr_ack.h gives this const array external linkage; without that
// include it would be private to this file.
const unsigned char ack_voice[9] = {0x4E, 0x8D, 0x32, 0x88, 0x26, 0x1A, 0x3F, 0x61, 0xE8};

namespace {
// Voice frames 0 to 9; with the header, ack_step sends 11 times for one acknowledgement.
constexpr int ACK_VOICE_FRAMES = 10;
}  // namespace

void ack_header(unsigned char hdr[56], char module, const unsigned char sid[2]) {
    const char *owner = cfg().OWNER;
    dsvt_start(hdr, DSVT_HEADER_LEN, FRAME_TYPE_HEADER, sid);
    hdr[DSVT_SEQ] = 0x80;
    set_call_module(hdr + DSVT_MY, owner, module);
    std::memcpy(hdr + DSVT_SFX, "RPTR", 4);
    // Comes last, because the checksum covers the callsign and suffix written above.
    route_header(hdr, owner, module, true);
}

// Each text fills 20 characters: a label of 10, the call padded or cut to 8, the module and a
// blank, or NOT LINKED padded to 20. A link in use but not connected is shown as still being
// tried.
void queue_ack(int idx) {
    if (idx < 0 || idx > 2) return;
    const link_record &r = link_of(idx);
    transmission t;
    t.kind = transmission_kind::ack;
    t.module = static_cast<char>('A' + idx);
    char text[32];
    if (r.connected)
        snprintf(text, sizeof text, "LINKED TO %-8.8s%c ", r.remote_call, r.remote_module);
    else if (link_in_use(r))
        snprintf(text, sizeof text, "TRYING    %-8.8s%c ", r.remote_call, r.remote_module);
    else
        snprintf(text, sizeof text, "%-20s", "NOT LINKED");
    std::memcpy(t.text, text, 20);
    const char module = t.module;
    if (!transmission_queue(std::move(t))) log_line("Too many transmissions waiting for mod %c, ACK not sent\n", module);
}

// The state is t.sent: 0 sends the header, 1 to 9 send voice frames 0 to 8, and 10 sends the
// closing frame 9.
bool ack_step(transmission &t) {
    if (t.sent == 0) {
        transmission_stream_id(t.stream_id, nullptr);
        log_line("sending ACK+text, mod:[%c], RADIO_ID=[%s]\n", t.module, t.text);
        unsigned char hdr[DSVT_HEADER_LEN];
        ack_header(hdr, t.module, t.stream_id);
        transmission_send(hdr, sizeof hdr);
        ++t.sent;
        return true;
    }
    const int k = t.sent - 1;  // the voice frame's number
    unsigned char voice[DSVT_VOICE_LEN];
    dsvt_start(voice, sizeof voice, FRAME_TYPE_VOICE, t.stream_id);
    if (k < ACK_VOICE_FRAMES - 1) {
        voice[DSVT_SEQ] = static_cast<unsigned char>(k);
        std::memcpy(voice + DSVT_VOICE, ack_voice, sizeof ack_voice);
        // Frame 0 carries the sync pattern in its slow data, so the text goes out in frames 1 to
        // 8, three bytes in each.
        if (k == 0)
            std::memcpy(voice + DSVT_SLOW_DATA, SLOW_SYNC, 3);
        else
            slow_text_triple(t.text, k, voice + DSVT_SLOW_DATA);
        transmission_send(voice, sizeof voice);
        ++t.sent;
        return true;
    }
    voice[DSVT_SEQ] = (ACK_VOICE_FRAMES - 1) | SEQ_END;
    std::memcpy(voice + DSVT_SLOW_DATA, SLOW_EMPTY, 3);
    transmission_send(voice, sizeof voice);
    log_line("finished sending ACK+text to mod:[%c]\n", t.module);
    return false;
}
