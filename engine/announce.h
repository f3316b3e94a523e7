// Voice announcements played from DVTOOL files to the local gateway.
#pragma once

#include <netinet/in.h>
#include <wx/thread.h>

#include <memory>

struct Engine;

// Starts playback of a request "M_file.dat[_TEXT]" when ANNOUNCE is set; never waits.
void audio_notify(const char *request);

// One announcement: a detached thread that plays one request and ends by itself.
class AUDIO_NOTIFY_THREAD : public wxThread {
public:
    // Runs on the engine thread: copies everything the playback needs from the engine.
    AUDIO_NOTIFY_THREAD();
    ~AUDIO_NOTIFY_THREAD() override;
    // Copies the request (at most 66 characters).
    void set_data(const char *req);
    void *Entry() override;
    void OnExit() override;

    char request[67]{};

private:
    // Keeps keep_running of the engine we were started from readable.
    std::shared_ptr<Engine> engine_;
    char owner_[9]{};
    char announce_dir_[261]{};
    int delay_before_ = 1;
    int delay_between_ = 20;
    int sock_ = -1;
    bool own_sock_ = false;
    sockaddr_in to_{};
};
