// SPDX-License-Identifier: GPL-2.0-or-later
// The engine thread of the window program: runs talvex_main and tells the
// window when it has returned.
#pragma once

#include <wx/thread.h>

class talvex_Thread : public wxThread {
public:
    // Joinable, so the program can wait for the engine's orderly shutdown
    // (the unlink datagrams) before it ends.
    talvex_Thread() : wxThread(wxTHREAD_JOINABLE) {}

    // The arguments must stay valid until the thread has ended.
    void set_talvex_args(int argc, char **argv) {
        talvex_argc = argc;
        talvex_argv = argv;
    }

    // The engine's exit code; valid once the thread has ended.
    int exit_code() const { return code; }

protected:
    ExitCode Entry() override;
    void OnExit() override {}

private:
    int talvex_argc = 0;
    char **talvex_argv = nullptr;
    int code = 0;
};
