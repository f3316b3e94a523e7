// SPDX-License-Identifier: GPL-2.0-or-later
// The play-out towards the air: the network's streams reach the local gateway on a steady
// 20 ms clock, a little behind their arrival, so the path's jitter, reordering, duplicates
// and losses never reach the repeater. Per module: one stream, frames put back in seq
// order, a frame missing at its time replaced by a silent one, the delay adapting to the
// path within AIR_BUFFER_MS. The loop's timers drive it (playout_run).
#pragma once

// A header going to the air of module idx (0..2): it goes at once and starts the module's
// play-out; a repeat of the stream playing is dropped; another stream playing there is
// ended first.
void playout_header(int idx, const unsigned char *header);
// A voice frame (27 bytes) of the stream playing on some module: kept for its slot while
// that is still ahead; dropped when it is late, a duplicate, or of no stream playing.
// after_end: it came behind its stream's last frame, so without the play-out it is dropped.
void playout_voice(const unsigned char *voice, bool after_end = false);
// The stream stopped before its last frame: what is held plays, then an end frame of ours.
void playout_stop(const unsigned char *stream_id);
// The loop's poller: plays every frame that is due and asks wake_by for the next.
void playout_run();
// Whether a stream plays on module idx's air (header sent, end not yet).
bool playout_busy(int idx);
