// Which stream is on the air of each module: who, from where, since when.
#pragma once

#include <netinet/in.h>

// A stream header accepted for module idx from the local repeater (from is nullptr) or
// from the peer at that address.
void air_start(int idx, const unsigned char *stream_id, const char *my, const sockaddr_in *from);
// A voice frame of a stream; last ends it.
void air_frame(const unsigned char *stream_id, bool last);
// Once a second: a stream whose last frame never came ends after AIR_SILENCE seconds.
void air_tick();
bool air_any();

constexpr int AIR_SILENCE = 2;
