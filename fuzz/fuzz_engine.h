// SPDX-License-Identifier: GPL-2.0-or-later
// What the fuzz targets share: a fresh engine with links and dongle users in place, its
// sockets on loopback, and a fake clock, so any sequence of datagrams can be replayed
// against the receive paths exactly as the processing loop would serve them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum class target_socket { xrf, ref, dcs, rptr };

// A directory of the fuzz process's own (made once, removed at exit).
const std::string &fuzz_dir();
// Writes data to a file in fuzz_dir and returns its path.
std::string fuzz_file(const char *name, const uint8_t *data, size_t size);

// A new engine: owner TE1ST, module A linked over XRF to 127.0.0.2, module B over REF to
// 127.0.0.3, C free, a DONGLE-x user at 127.0.0.4 and a DONGLE-p user at 127.0.0.5, the
// local gateway at 127.0.0.6, its sockets bound to the wildcard of both families (dialled
// at 127.0.0.1 and 127.0.0.9, and ::1). Nothing started by a datagram leaves loopback.
void fuzz_fresh_engine();
// Module C linked over DCS to module C of DCS001 at 127.0.0.8 (the seventh sender).
void fuzz_link_dcs();

// Replays the input as datagrams into one protocol's socket, the IPv6 one for the senders
// at ::1. Each record is one byte that picks the sender (the byte modulo the senders; over
// IPv4 the byte divided by them, modulo 2, picks the address of ours it is sent to; values
// from 0xF0 move the clock on and run the tick instead), one length byte
// (255: two more bytes, low first, hold a longer length), then the datagram, which the
// loop's read hands to the socket's handler. The loop's timers run after each record, as
// after each pass. A sender that hears us from an address of ours it never dialled aborts.
void fuzz_replay(target_socket to, const uint8_t *data, size_t size);

// Every status-file line must keep its six fields, whatever the datagrams held.
void fuzz_check_status_file();
