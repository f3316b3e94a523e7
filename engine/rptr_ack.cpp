/*
 * Sends a short voice stream from a detached thread: a header, nine voice frames that carry a
 * 20-character link text as slow data, and an end frame. The constructor copies the settings,
 * address and socket, set_data then fills in the module and text, and Entry transmits from these
 * copies alone. Both steps must be over before the thread runs, as nothing locks the fields.
 */
#include "rptr_ack.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>

#include <wx/utils.h>

#include "frames.h"
#include "log.h"
#include "state.h"
#include "talvex.h"

const unsigned char ack_voice[9] = {0x4E, 0x8D, 0x32, 0x88, 0x26, 0x1A, 0x3F, 0x61, 0xE8};

// A detached wxThread deletes itself when it ends, so it must be created with new.
RPTR_ACK_THREAD::RPTR_ACK_THREAD() : wxThread(wxTHREAD_DETACHED), engine_(engine_ptr()) {
    const Engine &e = *engine_;
    std::memcpy(owner_, e.OWNER, sizeof owner_);
    owner_[8] = '\0';
    delay_before_ = e.DELAY_BEFORE;
    delay_between_ = e.DELAY_BETWEEN;
    to_ = e.toLocalg2;
    // Our own descriptor of the same socket: an engine that closes its sockets while we
    // still send must not leave us sending on a number the process has reused meanwhile.
    sock_ = e.rptr_sock >= 0 ? fcntl(e.rptr_sock, F_DUPFD_CLOEXEC, 0) : -1;
    own_sock_ = sock_ >= 0;
    // If the duplicate could not be made the engine's own descriptor is used; own_sock_ stays
    // false so that the destructor does not close it.
    if (!own_sock_) sock_ = e.rptr_sock;
    std::memset(radio_id, ' ', 20);
    radio_id[20] = '\0';
}

RPTR_ACK_THREAD::~RPTR_ACK_THREAD() {
    if (own_sock_) close(sock_);
}

void RPTR_ACK_THREAD::set_data(int16_t idx) {
    char text[32];
    if (idx < 0 || idx > 2) {
        // Not a module of ours: nothing in the link table to read.
        snprintf(text, sizeof text, "%-20s", "NOT LINKED");
    } else {
        const link_record &r = engine_->to_remote_g2[idx];
        module = static_cast<char>('A' + idx);
        // Both texts fill exactly 20 characters: 10 of wording, the call padded or cut to 8, the
        // module letter and a blank.
        if (r.connected)
            snprintf(text, sizeof text, "LINKED TO %-8.8s%c ", r.remote_call, r.remote_module);
        else if (link_in_use(r))
            snprintf(text, sizeof text, "TRYING    %-8.8s%c ", r.remote_call, r.remote_module);
        else
            snprintf(text, sizeof text, "%-20s", "NOT LINKED");
    }
    std::memcpy(radio_id, text, 20);
    radio_id[20] = '\0';
}

void RPTR_ACK_THREAD::OnExit() {}

void *RPTR_ACK_THREAD::Entry() {
    signal(SIGTERM, sigCatch);
    signal(SIGINT, sigCatch);

    // A generator of our own: the C library's shared one is not safe across threads.
    std::mt19937 rng(static_cast<uint32_t>(clock_now()) + static_cast<uint32_t>(wxThread::GetCurrentId()));
    // One 16-bit stream number, low byte first: 0x1234 gives 0x34, 0x12. The header and the voice
    // frames must carry the same one to belong together.
    const unsigned v = rng() & 0xFFFF;
    const unsigned char sid[2] = {static_cast<unsigned char>(v & 0xFF), static_cast<unsigned char>(v >> 8)};

    unsigned char hdr[DSVT_HEADER_LEN];
    std::memset(hdr, 0, sizeof hdr);
    std::memcpy(hdr, "DSVT", 4);
    hdr[DSVT_FRAME_TYPE] = FRAME_TYPE_HEADER;
    hdr[DSVT_STREAM_KIND] = STREAM_KIND_VOICE;
    hdr[DSVT_AUX + 1] = 0x01;
    std::memcpy(hdr + DSVT_STREAMID, sid, 2);
    hdr[DSVT_SEQ] = 0x80;
    set_call_module(hdr + DSVT_RPT2, owner_, module);
    set_call_module(hdr + DSVT_RPT1, owner_, 'G');
    std::memcpy(hdr + DSVT_UR, "CQCQCQ  ", 8);
    set_call_module(hdr + DSVT_MY, owner_, module);
    std::memcpy(hdr + DSVT_SFX, "RPTR", 4);
    // Comes last, because the checksum is taken over the header fields filled in above.
    header_crc(hdr);

    unsigned char voice[DSVT_VOICE_LEN];
    std::memset(voice, 0, sizeof voice);
    std::memcpy(voice, "DSVT", 4);
    voice[DSVT_FRAME_TYPE] = FRAME_TYPE_VOICE;
    voice[DSVT_STREAM_KIND] = STREAM_KIND_VOICE;
    voice[DSVT_AUX + 1] = 0x01;
    std::memcpy(voice + DSVT_STREAMID, sid, 2);

    // wxSleep takes seconds and wxMilliSleep milliseconds, so the two delays are in different
    // units.
    wxSleep(delay_before_);
    traceit("sending ACK+text, mod:[%c], RADIO_ID=[%s]\n", module, radio_id);

    send_to(sock_, hdr, sizeof hdr, to_);
    wxMilliSleep(delay_between_);

    // Frame 0 carries the sync pattern, frames 1 to 8 the pieces of the text; the frame number
    // tells slow_text_triple which piece to give.
    for (int k = 0; k <= 8; ++k) {
        voice[DSVT_SEQ] = static_cast<unsigned char>(k);
        std::memcpy(voice + DSVT_VOICE, ack_voice, sizeof ack_voice);
        if (k == 0)
            std::memcpy(voice + DSVT_SLOW_DATA, SLOW_SYNC, 3);
        else
            slow_text_triple(radio_id, k, voice + DSVT_SLOW_DATA);
        send_to(sock_, voice, sizeof voice, to_);
        wxMilliSleep(delay_between_);
    }

    // The end frame takes the next number, 9, with the end flag added, and has no voice or text of
    // its own.
    voice[DSVT_SEQ] = 9 | SEQ_END;
    std::memset(voice + DSVT_VOICE, 0, 9);
    std::memcpy(voice + DSVT_SLOW_DATA, SLOW_EMPTY, 3);
    send_to(sock_, voice, sizeof voice, to_);

    traceit("finished sending ACK+text to mod:[%c]\n", module);
    return nullptr;
}
