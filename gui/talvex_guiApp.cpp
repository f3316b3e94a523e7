// SPDX-License-Identifier: GPL-2.0-or-later
#include "talvex_guiApp.h"

#include <cstdio>

#include "command_line.h"
#include "core/state.h"
#include "talvex_Thread.h"
#include "talvex_gui_Frm.h"

wxIMPLEMENT_APP_NO_MAIN(talvex_gui_FrmApp);

namespace {
// What the program returns: the engine's exit code, or 1 when the engine could
// not be started. Kept outside the application object, which is gone when
// wxEntry returns.
int exit_status = 0;
bool answered = false;  // --help or --version, found only once the toolkit had taken its options

// The command line as the system gave it. The toolkit's own copy is converted
// to wide text (lossy for file names that do not fit the locale) and has the
// toolkit's options taken out; the engine gets the original bytes.
std::vector<std::string> raw_args;

const char USAGE[] =
    "Usage: talvex_gui [toolkit options] CONFIG [LOGFILE]\n"
    "       talvex_gui --help | --version\n"
    "\n"
    "Runs the link engine on the configuration file CONFIG and shows its log in a\n"
    "window; when LOGFILE is given, every line is appended to that file as well.\n"
    "File / Exit or closing the window unlinks everything and stops.\n"
    "\n"
    "Exit codes: 0 stopped by the window or a signal, 1 usage error,\n"
    "2 configuration refused, 3 gateway list not loaded, 4 sockets could not be opened.\n";
}  // namespace

bool talvex_gui_FrmApp::OnInit() {
    if (static_cast<size_t>(argc) == raw_args.size()) {
        args = raw_args;
    } else {
        // The toolkit consumed some options: keep the original of each argument
        // that is left, found in order as the toolkit itself matched them.
        size_t r = 0;
        for (int i = 0; i < argc; ++i) {
            const wxString left = argv[i];
            while (r < raw_args.size() && wxString(raw_args[r].c_str(), wxConvLocal) != left) ++r;
            args.push_back(r < raw_args.size() ? raw_args[r++] : std::string(left.fn_str()));
        }
    }
    for (std::string &a : args) arg_ptrs.push_back(&a[0]);
    arg_ptrs.push_back(nullptr);

    // The toolkit has taken its own options out; any option left is unknown here.
    const program_args parsed = parse_program_args(static_cast<int>(args.size()), arg_ptrs.data(), false);
    switch (parsed.action) {
    case program_args::HELP:
        fputs(USAGE, stdout);
        answered = true;
        return false;
    case program_args::VERSION:
        print_engine_version("talvex_gui");
        answered = true;
        return false;
    case program_args::USAGE_ERROR:
        exit_status = print_usage_error("talvex_gui", parsed.error);
        return false;
    default:
        break;
    }
    engine_args = parsed.argv;
    engine_args.push_back(nullptr);

    talvex_gui_Frm *frame = new talvex_gui_Frm(nullptr);
    myFrame = frame;

    if (!frame->start_talvex(static_cast<int>(engine_args.size() - 1), engine_args.data())) {
        exit_status = 1;
        return false;
    }
    SetTopWindow(frame);
    frame->Show();
    return true;
}

int talvex_gui_FrmApp::OnExit() {
    // The window is gone; let the engine finish its orderly shutdown (unlink
    // and disconnect datagrams, status file, sockets) before the program ends.
    if (myThread) {
        engine_stop();
        myThread->Wait();
        exit_status = myThread->exit_code();
        delete myThread;
        myThread = nullptr;
    }
    return 0;
}

int main(int argc, char **argv) {
    // Answered before the toolkit starts, so they work without a display.
    const program_args early = parse_program_args(argc, argv, false);
    if (early.action == program_args::HELP) {
        fputs(USAGE, stdout);
        return 0;
    }
    if (early.action == program_args::VERSION) {
        print_engine_version("talvex_gui");
        return 0;
    }
    raw_args.assign(argv, argv + argc);
    const int rc = wxEntry(argc, argv);
    // wxEntry gives -1 when OnInit refused to start; exit_status then tells why.
    return rc < 0 && !answered ? 1 : exit_status;
}
