// SPDX-License-Identifier: GPL-2.0-or-later
// The streams passing through: which stream is on the air of each module (who, from
// where, since when), and who owns each stream.
#pragma once

#include "core/frames.h"
#include "core/peer.h"
#include "links/state.h"

// A header's callsign fields as the frame carries them (8 characters, the suffix 4, space padded).
struct on_air_fields {
    const char *my, *sfx, *ur, *rpt1, *rpt2;
};
// A stream header accepted for module idx from the local repeater (from is nullptr) or
// from the peer at that address.
void on_air_start(int idx, const unsigned char *stream_id, const on_air_fields &f, const peer_addr *from);
// A voice frame of a stream; last ends it. made_up: a frame of ours ending a stream that
// stopped, which is no sign of anyone on the air.
void on_air_frame(const unsigned char *stream_id, bool last, bool made_up = false);
// Once a second: a stream whose last frame never came ends after ON_AIR_SILENCE seconds on
// the air and after STREAM_SILENCE seconds for its owner.
void on_air_tick();
bool on_air_any();

constexpr int ON_AIR_SILENCE = 2;

// Stream ownership: a stream belongs to the sender of its header, the local gateway
// (from is nullptr) or a peer (address and port); nobody else may feed or end it.
//
// A header accepted from the sender: true when the stream is now the sender's; false when
// its id is another sender's stream still on its way. The local gateway's always wins.
bool stream_claim(const unsigned char *stream_id, const peer_addr *from);
// A voice frame: true when the stream is the sender's (and still going).
bool stream_owned(const unsigned char *stream_id, const peer_addr *from);
// What a voice frame with seq from a sender is to its stream.
enum class voice_check {
    fresh,      // the sender's, not seen before: relay it
    duplicate,  // the sender's, relayed already
    after_end,  // the sender's, late behind the stream's last frame: for the air alone
    unknown,    // no stream goes by that id: its header may still be on its way
    foreign,    // another sender's stream
};
// Checks the frame and, when fresh, notes its seq.
voice_check stream_voice_check(const unsigned char *stream_id, const peer_addr *from, unsigned char seq);
// The module a stream's header reached, and the aux bytes an end frame of ours carries.
void stream_note_header(const unsigned char *stream_id, int module, const unsigned char *aux);
// The stream's last frame has been relayed: its id is free, and no link is fed by it any more.
void stream_end(const unsigned char *stream_id);

// A stream from a peer whose frames stopped before its last: given by streams_stalled.
struct stalled_stream {
    unsigned char id[2];
    peer_addr from;
    int module;
    unsigned char end[DSVT_VOICE_LEN];  // the end frame of ours that closes it (silence, the next seq)
};
// The first stream from a peer whose newest frame is STREAM_STOP_MS old (or, with module
// set, the sender's stream on that module, however recent); false when none. The loop is
// asked to wake when the next one would be due.
bool streams_stalled(stalled_stream &out);
bool stream_on_module(const peer_addr &from, int module, const unsigned char *except_id, stalled_stream &out);
// Milliseconds without a frame after which a stream is over and ended by us.
constexpr int STREAM_STOP_MS = 500;

// The link a stream's voice frames go to: the first connected link fed by stream sid (its
// out_stream_id), other than the sender itself (address and port; nullptr: the local
// gateway sent it); nullptr when none. Two zero bytes name no stream: an idle link holds
// them, and must not take voice that carries them.
link_record *link_fed_by(const unsigned char sid[2], const peer_addr *sender);

// A sender keeps this many streams going at once (one per module); a further one replaces its oldest.
constexpr int STREAMS_PER_SENDER = 3;
// Seconds without a frame after which a stream that never sent its last frame is over.
constexpr int STREAM_SILENCE = 5;
