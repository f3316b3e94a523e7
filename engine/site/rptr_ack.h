// The acknowledgement transmission sent after every local transmission.
#pragma once

#include <wx/thread.h>

#include <cstdint>

#include "site/transmission.h"

// The fixed voice bytes of the acknowledgement's frames 0 to 8.
extern const unsigned char ack_voice[9];

class RPTR_ACK_THREAD : public wxThread {
public:
    // Runs on the engine thread: copies the configuration and socket the transmission needs.
    RPTR_ACK_THREAD();
    // Runs on the engine thread before the thread starts: module letter and text from the link record.
    void set_data(int16_t idx);
    void *Entry() override;
    void OnExit() override;

    char module = ' ';
    char radio_id[21]{};

private:
    gateway_sender sender_;
    bool queued_ = true;
};
