// SPDX-License-Identifier: GPL-2.0-or-later
// The window program's application object.
#pragma once

#include <wx/app.h>

#include <string>
#include <vector>

class talvex_gui_FrmApp : public wxApp {
public:
    bool OnInit() override;
    int OnExit() override;

private:
    // The engine's own copy of the command line; lives until the engine thread has ended.
    std::vector<std::string> args;
    std::vector<char *> arg_ptrs;
    std::vector<char *> engine_args;  // arg_ptrs without the options, ended by a null pointer
};

wxDECLARE_APP(talvex_gui_FrmApp);
