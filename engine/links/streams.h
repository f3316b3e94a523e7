// SPDX-License-Identifier: GPL-2.0-or-later
// The streams passing through: which stream is on the air of each module (who, from
// where, since when), and who owns each stream.
#pragma once

#include "core/peer.h"
#include "links/state.h"

// A header's callsign fields as the frame carries them (8 characters, the suffix 4, space padded).
struct on_air_fields {
    const char *my, *sfx, *ur, *rpt1, *rpt2;
};
// A stream header accepted for module idx from the local repeater (from is nullptr) or
// from the peer at that address.
void on_air_start(int idx, const unsigned char *stream_id, const on_air_fields &f, const peer_addr *from);
// A voice frame of a stream; last ends it.
void on_air_frame(const unsigned char *stream_id, bool last);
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
// The stream's last frame has been relayed: its id is free, and no link is fed by it any more.
void stream_end(const unsigned char *stream_id);

// The link a stream's voice frames go to: the first connected link fed by stream sid (its
// out_stream_id), other than the sender itself (address and port; nullptr: the local
// gateway sent it); nullptr when none. Two zero bytes name no stream: an idle link holds
// them, and must not take voice that carries them.
link_record *link_fed_by(const unsigned char sid[2], const peer_addr *sender);

// A sender keeps this many streams going at once (one per module); a further one replaces its oldest.
constexpr int STREAMS_PER_SENDER = 3;
// Seconds without a frame after which a stream that never sent its last frame is over.
constexpr int STREAM_SILENCE = 5;
