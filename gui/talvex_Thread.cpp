// SPDX-License-Identifier: GPL-2.0-or-later
#include "talvex_Thread.h"

#include "core/state.h"
#include "talvex.h"
#include "talvex_gui_Frm.h"

wxThread::ExitCode talvex_Thread::Entry() {
    wxCommandEvent event(wxEVT_MY_CUSTOM_COMMAND, 0);
    code = talvex_main(talvex_argc, talvex_argv);

    // The "Processing stopped." box is shown by the window's thread when this
    // event arrives: a GTK window must not be touched from this thread. Nothing
    // is posted when the user has closed the window already. A stop that was
    // asked for (SIGTERM, SIGINT) closes the window without a box, as File / Exit does.
    event.SetInt(1);
    event.SetExtraLong(E().keep_running.load() ? 0 : 1);
    event.SetString(wxString::Format("talvex stopped with exit code %d", code));
    post_to_window(event);
    return 0;
}
