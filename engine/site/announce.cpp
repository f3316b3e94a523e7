// SPDX-License-Identifier: GPL-2.0-or-later
#include "site/announce.h"

#include <cstring>

#include "core/config.h"
#include "core/frames.h"
#include "core/log.h"
#include "core/state.h"
#include "site/transmission.h"
#include "site/voice.h"

namespace {
constexpr size_t DVTOOL_PREFIX = 10;  // "DVTOOL" and four bytes we do not examine

// The voice set's sequence for each fixed file.
sequence_kind sequence_of(announce_file f) {
    switch (f) {
    case announce_file::linked: return sequence_kind::linked;
    case announce_file::already_linked: return sequence_kind::already_linked;
    case announce_file::unlinked: return sequence_kind::unlinked;
    case announce_file::already_unlinked: return sequence_kind::already_unlinked;
    case announce_file::id: return sequence_kind::id;
    case announce_file::failed_linked: return sequence_kind::failed_linked;
    }
    // Reached only with a value outside the enumerators above.
    return sequence_kind::linked;
}

// The end of a playback, whether the file ended or a record was faulty.
bool finish(transmission &t) {
    // Returns false so that announcement_step can pass the result straight on as "playback over".
    t.file.reset();
    log_line("finished sending File to mod:[%c]\n", t.module);
    return false;
}
}  // namespace

// Builds the transmission for one announcement and queues it; nothing is sent here. The file name
// is set in either case, so the fixed file is there to fall back on when composing fails.
void audio_notify(const announcement &a) {
    if (!cfg().ANNOUNCE) return;
    if (module_index(a.module) < 0) {
        log_line("Invalid module %c in %c_%s\n", a.module, a.module, announce_file_name(a.file));
        return;
    }
    transmission t;
    t.kind = transmission_kind::announcement;
    t.module = a.module;
    t.file_name = announce_file_name(a.file);
    t.has_text = a.text[0] != '\0';
    // Exactly 20 bytes are copied and no terminator is looked for, so a.text has to be filled to
    // 20 characters.
    std::memcpy(t.text, t.has_text ? a.text : "                    ", 20);
    // Spoken from the voice set where it has every phrase; otherwise the fixed file plays.
    voice_values v;
    // An identification speaks the site's own call and the module it plays on; the others speak
    // the call handed in, if there is one.
    if (a.file == announce_file::id) {
        v.call = cfg().OWNER;
        v.module = a.module;
    } else if (a.call[0]) {
        v.call = a.call;
        v.module = a.call_module;
    }
    std::string why;
    // voice_first_failure is asked only after a failed composition, and results other than failed
    // are not logged.
    if (voice_compose(sequence_of(a.file), v, t, why) == compose_result::failed &&
        voice_first_failure(sequence_of(a.file)))
        log_line("Voice set: %s on mod %c not composed (%s), %s played\n", sequence_kind_name(sequence_of(a.file)),
                 a.module, why.c_str(), t.file_name);
    // t is moved from here, so the message takes its words from a.
    if (!transmission_queue(std::move(t)))
        log_line("Too many transmissions waiting for mod %c, %c_%s not played\n", a.module, a.module,
                announce_file_name(a.file));
}

// Takes over f at once, so each failing exit only has to reset t.file. On success the file stands
// behind the prefix, at the first record's length.
bool announcement_open(transmission &t, FILE *f) {
    t.file.reset(f);
    unsigned char prefix[DVTOOL_PREFIX];
    if (fread(prefix, 1, sizeof prefix, f) != sizeof prefix) {
        log_line("Cant read first 10 bytes from %s\n", t.path);
        t.file.reset();
        return false;
    }
    if (std::memcmp(prefix, "DVTOOL", 6) != 0) {
        log_line("DVTOOL keyword not found in %s\n", t.path);
        t.file.reset();
        return false;
    }
    return true;
}

// Handles one record per call: true means call again, false that the playback is over. The first
// call opens the file and goes on to its first record in the same pass.
bool announcement_step(transmission &t) {
    const config &c = cfg();
    if (!t.file) {
        // A longer path is cut to what fits, as every path of the engine is.
        if (snprintf(t.path, sizeof t.path, "%s/%s", c.ANNOUNCE_DIR, t.file_name) >= static_cast<int>(sizeof t.path))
            t.path[sizeof t.path - 1] = '\0';
        log_line("sending File:[%s], mod:[%c], RADIO_ID=[%s]\n", t.path, t.module, t.text);
        FILE *f = fopen(t.path, "rb");
        if (!f) {
            log_line("Failed to open file %s for reading\n", t.path);
            return false;
        }
        if (!announcement_open(t, f)) return false;
    }

    FILE *f = t.file.get();
    unsigned char lw[2];
    // No further length is the normal end of the file.
    if (fread(lw, 1, 2, f) != 2) return finish(t);
    // The length is stored low byte first: 0x1B, 0x00 is 27.
    const size_t len = static_cast<size_t>(lw[0] | (lw[1] << 8));
    if (len == DSVT_HEADER_LEN) {
        // Successive streams of one file must be told apart by the gateway.
        transmission_stream_id(t.stream_id, t.stream_id);
    } else if (len != DSVT_VOICE_LEN) {
        log_line("Not 56-byte and not 27-byte in %s\n", t.path);
        return finish(t);
    }
    // Sized for the header, the longer of the two lengths accepted above, so the read below cannot
    // overrun it.
    unsigned char rec[DSVT_HEADER_LEN];
    // The file is then at its end, so the next call finds no length and finishes.
    if (fread(rec, 1, len, f) != len) return true;  // a record cut short: its time passes unsent
    if (std::memcmp(rec, "DSVT", 4) != 0) {
        log_line("DVST not found in %s\n", t.path);
        return finish(t);
    }
    if (rec[DSVT_STREAM_KIND] != STREAM_KIND_VOICE) {
        log_line("Not Voice type in %s\n", t.path);
        return finish(t);
    }
    if (rec[DSVT_FRAME_TYPE] != FRAME_TYPE_HEADER && rec[DSVT_FRAME_TYPE] != FRAME_TYPE_VOICE) {
        log_line("Not a valid record type in %s\n", t.path);
        return finish(t);
    }
    // Voice records get the number drawn at the last header, which keeps a stream's records
    // together.
    std::memcpy(rec + DSVT_STREAMID, t.stream_id, 2);
    if (len == DSVT_HEADER_LEN) {
        // The own-call field is eight bytes: six from OWNER, then two blanks in place of what the
        // file holds.
        std::memcpy(rec + DSVT_MY, c.OWNER, 6);
        std::memcpy(rec + DSVT_MY + 6, "  ", 2);
        std::memcpy(rec + DSVT_SFX, "RPTR", 4);
        route_header(rec, c.OWNER, t.module, true);
    } else if (t.has_text && std::memcmp(rec + DSVT_SLOW_DATA, SLOW_SYNC, 3) != 0) {
        // Sync frames keep their pattern and do not use up a piece of text. Once piece 8 is out,
        // filler replaces the slow data recorded in the file; without a text that data goes out as
        // recorded.
        if (t.next_text_frame <= 8)
            slow_text_triple(t.text, t.next_text_frame++, rec + DSVT_SLOW_DATA);
        else
            std::memcpy(rec + DSVT_SLOW_DATA, SLOW_EMPTY, 3);
    }
    transmission_send(rec, len);
    return true;
}
