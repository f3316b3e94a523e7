// Voice announcements played from DVTOOL files to the local gateway.
#pragma once

// Starts playback of a request "M_file.dat[_TEXT]" when ANNOUNCE is set; never waits.
void audio_notify(const char *request);
