// SPDX-License-Identifier: GPL-2.0-or-later
// The main window: a File menu and a read-only text area showing every log
// line of the engine, which runs in its own thread.
#pragma once

#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <cstddef>
#include <deque>

class talvex_Thread;

// The log area keeps the newest lines of a months-long run, not every line: the log file has them all.
constexpr size_t WINDOW_LOG_LINES = 10000;

// Log lines (integer 0), the engine's end (integer 1; extra long 1 when the stop was
// asked for) and the module state lines (integer 2) travel to the window as events of this type.
wxDECLARE_EVENT(wxEVT_MY_CUSTOM_COMMAND, wxCommandEvent);

#define talvex_gui_Frm_STYLE (wxCAPTION | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxCLOSE_BOX)

class talvex_gui_Frm : public wxFrame {
public:
    talvex_gui_Frm(wxWindow *parent, wxWindowID id = 1, const wxString &title = wxT("talvex_gui"),
                   const wxPoint &pos = wxDefaultPosition, const wxSize &size = wxDefaultSize,
                   long style = talvex_gui_Frm_STYLE);
    ~talvex_gui_Frm() override;

    // Starts the engine thread; false (after telling the user and destroying
    // the window) when it cannot run.
    bool start_talvex(int argc, char **argv);

    void OnClose(wxCloseEvent &event);
    void Mnuexit1003Click(wxCommandEvent &event);
    void ProcessFrom_talvex(wxCommandEvent &event);

private:
    void CreateGUIControls();
    // From here on the engine posts nothing more to this window.
    void detach_from_engine();

    wxMenuBar *WxMenuBar1 = nullptr;
    wxTextCtrl *WxEdit1 = nullptr;
    wxStaticText *WxState1 = nullptr;  // one line per module and the number of dongle users
    // Length of every line now shown, oldest first.
    std::deque<long> shown_lengths_;
    bool closing_ = false;  // OnClose is showing the last queued lines

    enum {
        ID_WXSTATE1 = 1004,
        ID_WXEDIT1 = 1002,
        ID_MNU_EXIT_1003 = 1003,
    };

    wxDECLARE_EVENT_TABLE();
};

extern talvex_gui_Frm *myFrame;
extern talvex_Thread *myThread;

// The window's log sink: posts one log line (kind 0) to the window, literally.
void UpdateGui(int kind, const char *text, int length);
// Posts a copy of the event to the window unless the window has gone.
void post_to_window(const wxCommandEvent &event);

// A message box (wxMessageBox); the seam TALVEX_GUI_BOX_ECHO (see the .cpp) mirrors it on standard output.
int show_box(const wxString &text, const wxString &caption, long style, wxWindow *parent);
