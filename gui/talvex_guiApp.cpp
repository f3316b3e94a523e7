#include "talvex_guiApp.h"

#include "state.h"
#include "talvex_Thread.h"
#include "talvex_gui_Frm.h"

wxIMPLEMENT_APP_NO_MAIN(talvex_gui_FrmApp);

namespace {
// What the program returns: the engine's exit code, or 1 when the engine could
// not be started. Kept outside the application object, which is gone when
// wxEntry returns.
int exit_status = 0;

// The command line as the system gave it. The toolkit's own copy is converted
// to wide text (lossy for file names that do not fit the locale) and has the
// toolkit's options taken out; the engine gets the original bytes.
std::vector<std::string> raw_args;
}  // namespace

bool talvex_gui_FrmApp::OnInit() {
    talvex_gui_Frm *frame = new talvex_gui_Frm(nullptr);
    myFrame = frame;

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

    if (!frame->start_talvex(static_cast<int>(args.size()), arg_ptrs.data())) {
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
    raw_args.assign(argv, argv + argc);
    const int rc = wxEntry(argc, argv);
    // wxEntry gives -1 when OnInit refused to start.
    return rc < 0 ? 1 : exit_status;
}
