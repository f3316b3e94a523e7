// Voice announcements played from DVTOOL files to the local gateway.
#pragma once

#include <wx/thread.h>

#include <cstdio>

#include "site/transmission.h"

// Starts playback of a request "M_file.dat[_TEXT]" when ANNOUNCE is set; never waits.
void audio_notify(const char *request);

// Plays an open DVTOOL file to the local gateway for module mod, with the 20-character text
// (nullptr: the file's own slow data); false when the file is no DVTOOL file at all.
bool play_announcement(FILE *f, const char *path, char mod, const char *text, gateway_sender &sender);

// One announcement: a detached thread that plays one request and ends by itself.
class AUDIO_NOTIFY_THREAD : public wxThread {
public:
    // Runs on the engine thread: copies everything the playback needs from the engine.
    AUDIO_NOTIFY_THREAD();
    // Copies the request (at most 66 characters).
    void set_data(const char *req);
    // Takes the announcement's place on its module's air; false when too many are waiting.
    bool queue();
    void *Entry() override;
    void OnExit() override;

    char request[67]{};

private:
    gateway_sender sender_;
    char announce_dir_[261]{};
};
