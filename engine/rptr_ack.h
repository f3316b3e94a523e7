// The acknowledgement transmission sent after every local transmission.
#pragma once

#include <netinet/in.h>
#include <wx/thread.h>

#include <cstdint>
#include <memory>

struct Engine;

// The fixed voice bytes of the acknowledgement's frames 0 to 8.
extern const unsigned char ack_voice[9];

class RPTR_ACK_THREAD : public wxThread {
public:
    // Runs on the engine thread: copies the configuration and socket the transmission needs.
    RPTR_ACK_THREAD();
    ~RPTR_ACK_THREAD() override;
    // Runs on the engine thread before the thread starts: module letter and text from the link record.
    void set_data(int16_t idx);
    void *Entry() override;
    void OnExit() override;

    char module = ' ';
    char radio_id[21]{};

private:
    std::shared_ptr<Engine> engine_;
    char owner_[9]{};
    int delay_before_ = 1;
    int delay_between_ = 20;
    int sock_ = -1;
    bool own_sock_ = false;
    sockaddr_in to_{};
};
