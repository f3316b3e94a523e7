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
}  // namespace

bool talvex_gui_FrmApp::OnInit() {
    talvex_gui_Frm *frame = new talvex_gui_Frm(nullptr);
    myFrame = frame;

    // The toolkit has taken its own options out of the command line already.
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i].fn_str());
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
        E().keep_running.store(false);
        myThread->Wait();
        exit_status = myThread->exit_code();
        delete myThread;
        myThread = nullptr;
    }
    return 0;
}

int main(int argc, char **argv) {
    const int rc = wxEntry(argc, argv);
    // wxEntry gives -1 when OnInit refused to start (exit_status is then 1).
    return rc < 0 ? (exit_status ? exit_status : 1) : exit_status;
}
