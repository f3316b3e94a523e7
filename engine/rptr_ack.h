// The acknowledgement transmission sent after every local transmission.
#pragma once

#include <wx/thread.h>

#include <cstdint>
#include <memory>

struct Engine;

class RPTR_ACK_THREAD : public wxThread {
public:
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
};
