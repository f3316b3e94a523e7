// SPDX-License-Identifier: GPL-2.0-or-later
#include "talvex_gui_Frm.h"

#include <wx/app.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/log.h"
#include "core/state.h"
#include "reports/status_json.h"
#include "talvex_Thread.h"

wxDEFINE_EVENT(wxEVT_MY_CUSTOM_COMMAND, wxCommandEvent);

talvex_gui_Frm *myFrame = nullptr;
talvex_Thread *myThread = nullptr;

namespace {

// The window the engine may post to; null once the window is closing. The
// engine thread checks it under the lock for every post, the window clears it
// under the lock before it is destroyed, so nothing ever reaches a dead window.
std::mutex post_lock;
talvex_gui_Frm *post_target = nullptr;

void gui_log_sink(void *, const char *line, int len) { UpdateGui(0, line, len); }

// Called on the engine thread; the lines are printable ASCII already.
void gui_state_listener(const std::string &lines) { UpdateGui(2, lines.c_str(), static_cast<int>(lines.size())); }

// Log lines are bytes; show UTF-8 as such and anything else byte for byte.
wxString literal_text(const char *text, int length) {
    wxString s(text, wxConvUTF8, static_cast<size_t>(length));
    if (s.empty()) s = wxString(text, wxConvISO8859_1, static_cast<size_t>(length));
    return s;
}

const char *icon_name(long style) {
    if (style & wxICON_ERROR) return "error";
    if (style & wxICON_INFORMATION) return "information";
    if (style & wxICON_WARNING) return "warning";
    return "none";
}

}  // namespace

// Test seams, read from the environment and meant for automated runs only:
//   TALVEX_GUI_BOX_ECHO=1        before a message box is shown, one line
//                                "box [caption] (icon) text" goes to standard output;
//                                the box itself is shown and answered as always;
//   TALVEX_GUI_TEXT_DUMP=<file>  when the window closes, the whole text of WxEdit1
//                                is written to <file> (UTF-8);
//   TALVEX_GUI_STATE_DUMP=<file> when the window closes, the module state lines shown
//                                above the log are written to <file>.
int show_box(const wxString &text, const wxString &caption, long style, wxWindow *parent) {
    const char *echo = std::getenv("TALVEX_GUI_BOX_ECHO");
    if (echo && echo[0] == '1') {
        std::printf("box [%s] (%s) %s\n", caption.utf8_str().data(), icon_name(style), text.utf8_str().data());
        std::fflush(stdout);
    }
    return wxMessageBox(text, caption, style, parent);
}

void UpdateGui(int kind, const char *text, int length) {
    if (!text || length <= 0) return;
    wxCommandEvent event(wxEVT_MY_CUSTOM_COMMAND, 0);
    event.SetInt(kind);
    event.SetString(literal_text(text, length));
    post_to_window(event);
}

void post_to_window(const wxCommandEvent &event) {
    std::lock_guard<std::mutex> lock(post_lock);
    // The toolkit's queue takes its own copy and may be filled from any thread.
    if (post_target) post_target->GetEventHandler()->AddPendingEvent(event);
}

wxBEGIN_EVENT_TABLE(talvex_gui_Frm, wxFrame)
    EVT_COMMAND(wxID_ANY, wxEVT_MY_CUSTOM_COMMAND, talvex_gui_Frm::ProcessFrom_talvex)
    EVT_CLOSE(talvex_gui_Frm::OnClose)
    EVT_MENU(ID_MNU_EXIT_1003, talvex_gui_Frm::Mnuexit1003Click)
wxEND_EVENT_TABLE()

talvex_gui_Frm::talvex_gui_Frm(wxWindow *parent, wxWindowID id, const wxString &title, const wxPoint &pos,
                               const wxSize &size, long style)
    : wxFrame(parent, id, title, pos, size, style, wxT("frame")) {
    CreateGUIControls();
}

talvex_gui_Frm::~talvex_gui_Frm() {
    detach_from_engine();
    if (myFrame == this) myFrame = nullptr;
}

void talvex_gui_Frm::CreateGUIControls() {
    WxMenuBar1 = new wxMenuBar();
    wxMenu *ID_MNU_FILE_1001_Mnu_Obj = new wxMenu();
    ID_MNU_FILE_1001_Mnu_Obj->Append(ID_MNU_EXIT_1003, wxT("&Exit"), wxT(""), wxITEM_NORMAL);
    WxMenuBar1->Append(ID_MNU_FILE_1001_Mnu_Obj, wxT("&File"));
    SetMenuBar(WxMenuBar1);

    WxState1 = new wxStaticText(this, ID_WXSTATE1, wxT("A: not linked\nB: not linked\nC: not linked\nDongle users: 0"),
                                wxDefaultPosition, wxDefaultSize, 0, wxT("WxState1"));
    WxEdit1 = new wxTextCtrl(this, ID_WXEDIT1, wxT(""), wxPoint(-14, 1), wxSize(435, 306),
                             wxTE_READONLY | wxTE_MULTILINE, wxDefaultValidator, wxT("WxEdit1"));
    auto *column = new wxBoxSizer(wxVERTICAL);
    column->Add(WxState1, 0, wxEXPAND | wxALL, 4);
    column->Add(WxEdit1, 1, wxEXPAND);
    SetSizer(column);

    SetTitle(wxT("talvex_gui"));
    SetIcon(wxNullIcon);
    SetSize(8, 8, 427, 334 + 80);
    Center();
}

bool talvex_gui_Frm::start_talvex(int argc, char **argv) {
    if (argc < 2) {
        show_box(wxT("Config file required"), wxT("talvex"), wxOK | wxICON_ERROR, nullptr);
        Destroy();
        return false;
    }

    auto *thread = new talvex_Thread();
    thread->set_talvex_args(argc, argv);
    myThread = thread;
    if (thread->Create(0x50000) != wxTHREAD_NO_ERROR) {
        show_box(wxT("Creating thread talvex failed."), wxT("talvex"), wxOK | wxICON_ERROR, nullptr);
        delete thread;
        myThread = nullptr;
        Destroy();
        return false;
    }

    {
        std::lock_guard<std::mutex> lock(post_lock);
        post_target = this;
    }
    log_add_sink(gui_log_sink, nullptr);
    set_status_listener(gui_state_listener);

    if (thread->Run() != wxTHREAD_NO_ERROR) {
        detach_from_engine();
        show_box(wxT("Creating thread talvex failed."), wxT("talvex"), wxOK | wxICON_ERROR, nullptr);
        delete thread;
        myThread = nullptr;
        Destroy();
        return false;
    }
    return true;
}

void talvex_gui_Frm::detach_from_engine() {
    {
        std::lock_guard<std::mutex> lock(post_lock);
        if (post_target != this) return;
        post_target = nullptr;
    }
    // After this returns no log line is being handed to the window any more.
    log_remove_sink(gui_log_sink, nullptr);
}

void talvex_gui_Frm::ProcessFrom_talvex(wxCommandEvent &event) {
    if (event.GetInt() == 2) {
        WxState1->SetLabelText(event.GetString());
        Layout();
        return;
    }
    if (event.GetInt() != 0) {
        if (closing_) return;  // the window is closing already
        closing_ = true;
        // The engine has returned on its own: tell the user, close after OK. Asked to
        // stop, it has done what was asked, and nobody may be there to answer a box.
        if (event.GetExtraLong() == 0)
            show_box(wxT("Processing stopped."), wxT("talvex"), wxOK | wxICON_INFORMATION, this);
        engine_stop();
        Close(true);
        return;
    }
    const wxString line = event.GetString();
    WxEdit1->AppendText(line);
    shown_lengths_.push_back(static_cast<long>(line.length()));
    // Trimmed a hundred lines at a time: removing from the front of the text is not cheap.
    if (shown_lengths_.size() < WINDOW_LOG_LINES + 100) return;
    long cut = 0;
    while (shown_lengths_.size() > WINDOW_LOG_LINES) {
        cut += shown_lengths_.front();
        shown_lengths_.pop_front();
    }
    WxEdit1->Remove(0, cut);
}

void talvex_gui_Frm::OnClose(wxCloseEvent &) {
    // Detach first: the stop wakes the engine at once, and its end must not reach a
    // window the user is closing as "Processing stopped.".
    detach_from_engine();
    engine_stop();
    // Lines the engine logged before the close may still wait in the queue (File / Exit
    // can come first on a busy machine): they reach the window before it goes. None are
    // added any more.
    // (Closed because the engine ended, every line came before that news.)
    if (!closing_) {
        closing_ = true;
        wxTheApp->ProcessPendingEvents();
    }
    if (const char *dump = std::getenv("TALVEX_GUI_TEXT_DUMP")) {
        if (FILE *f = std::fopen(dump, "w")) {
            const wxString value = WxEdit1->GetValue();
            const wxScopedCharBuffer text = value.utf8_str();  // refers into value
            std::fwrite(text.data(), 1, text.length(), f);
            std::fclose(f);
        }
    }
    if (const char *dump = std::getenv("TALVEX_GUI_STATE_DUMP")) {
        if (FILE *f = std::fopen(dump, "w")) {
            std::fputs(WxState1->GetLabelText().utf8_str().data(), f);
            std::fclose(f);
        }
    }
    // The engine's shutdown goes on in its thread; the application waits for
    // it when the main loop has ended (talvex_gui_FrmApp::OnExit).
    Destroy();
}

void talvex_gui_Frm::Mnuexit1003Click(wxCommandEvent &) {
    Close(true);  // OnClose stops the engine
}
