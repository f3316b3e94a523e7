// SPDX-License-Identifier: GPL-2.0-or-later
// addrwatch: the watchdog with its window Form1. The watch runs on the window's
// thread; lookups run on a worker and the pauses are timers, so the window
// keeps redrawing throughout.
//
// Test seam, for automated runs only: ADDRWATCH_LABEL_DUMP=<file> writes the
// texts of the four value labels, read back from the labels, to <file>
// ("Label1=...", one per line) after every change of any of them.
#include <wx/app.h>
#include <wx/button.h>
#include <wx/datetime.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "command_line.h"
#include "query_worker.h"
#include "start_script.h"
#include "watch.h"

namespace {

std::string settings_path;
bool settings_refused = false;

// Positions and sizes are kept in twips, as the form was laid out; 15 twips a pixel.
int px(int twips) { return twips / 15; }

const wxColour GREY(128, 128, 128);
const wxColour CAPTION_BLUE(0, 0, 192);
const wxColour NOTE_YELLOW(192, 192, 0);

wxString text_of(const std::string &s) { return wxString::FromUTF8(s.c_str()); }

}  // namespace

class Form1 : public wxFrame {
public:
    explicit Form1(const WatchSettings &settings);
    ~Form1() override;

private:
    wxStaticText *label(int left, int top, int width, int height, const wxString &caption, const wxColour *fg);
    void OnTimer1(wxTimerEvent &);
    void OnPause(wxTimerEvent &);
    void OnEvent(WatchEvent e, const std::string &line);
    void Answer(const Lookup &r);
    void ArmPause();
    void ShowProblem(const std::string &line);
    void DumpLabels();

    wxPanel *panel_;
    wxStaticText *Label1, *Label2, *Label3, *Label9;
    wxTimer Timer1, pause_;
    Watch w_;
    QueryWorker worker_;
};

Form1::Form1(const WatchSettings &settings)
    : wxFrame(nullptr, wxID_ANY, "Controllo IP dinamico", wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE & ~(wxRESIZE_BORDER | wxMAXIMIZE_BOX)),
      Timer1(this), pause_(this) {
    SetName("Form1");
    panel_ = new wxPanel(this);
    panel_->SetBackgroundColour(GREY);
    panel_->SetFont(wxFont(8, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL));
    SetClientSize(px(4680), px(3090));

    label(360, 240, 1815, 375, "IP New ....................", &CAPTION_BLUE);
    Label1 = label(2520, 120, 1095, 495, "", nullptr);
    label(360, 840, 1815, 375, "IP Old ......................", &CAPTION_BLUE);
    Label2 = label(2520, 720, 1095, 495, "", nullptr);
    label(360, 1440, 1815, 375, "Orario ultimo cambio IP", &CAPTION_BLUE);
    Label9 = label(2520, 1320, 1095, 495, "", nullptr);
    label(360, 2040, 2055, 375, "Tempo 3 min .................", &CAPTION_BLUE);
    Label3 = label(2520, 1920, 855, 495, "", nullptr);
    label(240, 2640, 4215, 375, "c:\\g2\\avvio_korimo.bat e avvio_talvex.bat", &NOTE_YELLOW);

    Bind(wxEVT_TIMER, &Form1::OnTimer1, this, Timer1.GetId());
    Bind(wxEVT_TIMER, &Form1::OnPause, this, pause_.GetId());

    w_.settings = settings;
    w_.hooks.start_script = start_script;
    w_.hooks.time_of_day = [] { return std::string(wxDateTime::Now().FormatTime().utf8_str()); };
    w_.hooks.report = [this](WatchEvent e, const std::string &line) { OnEvent(e, line); };
    w_.hooks.begin_query = [this] {
        worker_.start(w_.settings.WATCH_HOST, w_.settings.RESOLVERS, [this](const Lookup &r) {
            // Runs on the worker; the window's thread takes it from the window's
            // queue, which goes with the window if it closes first.
            CallAfter([this, r] { Answer(r); });
        });
    };
    watch_start(w_, monotonic_ms());
    ArmPause();
    Timer1.Start(1000);
}

Form1::~Form1() {
    // Closing stops nothing that was started; only the lookup in flight ends.
    Timer1.Stop();
    pause_.Stop();
    worker_.cancel();
}

wxStaticText *Form1::label(int left, int top, int width, int height, const wxString &caption, const wxColour *fg) {
    auto *l = new wxStaticText(panel_, wxID_ANY, caption, wxPoint(px(left), px(top)), wxSize(px(width), px(height)),
                               wxST_NO_AUTORESIZE);
    if (fg) {
        l->SetForegroundColour(*fg);
        l->SetBackgroundColour(GREY);
    }
    return l;
}

void Form1::OnTimer1(wxTimerEvent &) {
    const int64_t now = monotonic_ms();
    watch_run_due(w_, now);
    watch_tick(w_, now);
    ArmPause();
}

void Form1::OnPause(wxTimerEvent &) {
    watch_run_due(w_, monotonic_ms());
    ArmPause();
}

void Form1::Answer(const Lookup &r) {
    watch_answer(w_, r, monotonic_ms());
    ArmPause();
}

// One shot at the end of the running pause, if one runs.
void Form1::ArmPause() {
    const int64_t due = watch_due_ms(w_);
    if (due < 0) return;
    const int64_t left = due - monotonic_ms();
    pause_.StartOnce(left > 1 ? static_cast<int>(left) : 1);
}

void Form1::OnEvent(WatchEvent e, const std::string &line) {
    switch (e) {
        case WatchEvent::Tick:
            Label3->SetLabel(wxString::Format("%d", w_.tick_count));
            break;
        case WatchEvent::Query:
            Label1->SetLabel(text_of(w_.new_ip));
            break;
        case WatchEvent::QueryFailed:
            Label1->SetLabel("query failed");
            std::fprintf(stderr, "addrwatch: %s\n", line.c_str());
            break;
        case WatchEvent::Adopted:
            Label2->SetLabel(text_of(w_.old_ip));
            break;
        case WatchEvent::Change:
            Label2->SetLabel(text_of(w_.old_ip));
            Label9->SetLabel(text_of(w_.last_change));
            // Shown before the first script of the sequence starts.
            Update();
            break;
        case WatchEvent::ScriptFailed:
            std::fprintf(stderr, "addrwatch: %s\n", line.c_str());
            ShowProblem(line);
            break;
        case WatchEvent::StartUp:
        case WatchEvent::Script:
            break;
    }
    DumpLabels();
}

// A box that does not hold up the watch: the sequence and the ticks go on behind it.
void Form1::ShowProblem(const std::string &line) {
    auto *d = new wxDialog(this, wxID_ANY, "addrwatch", wxDefaultPosition, wxDefaultSize,
                           wxDEFAULT_DIALOG_STYLE);
    auto *s = new wxBoxSizer(wxVERTICAL);
    s->Add(new wxStaticText(d, wxID_ANY, text_of(line)), 0, wxALL, 10);
    auto *ok = new wxButton(d, wxID_OK, "OK");
    s->Add(ok, 0, wxALIGN_CENTER | wxBOTTOM, 10);
    d->SetSizerAndFit(s);
    ok->Bind(wxEVT_BUTTON, [d](wxCommandEvent &) { d->Destroy(); });
    d->Bind(wxEVT_CLOSE_WINDOW, [d](wxCloseEvent &) { d->Destroy(); });
    d->Show();
}

void Form1::DumpLabels() {
    const char *dump = std::getenv("ADDRWATCH_LABEL_DUMP");
    if (!dump || !*dump) return;
    const std::string tmp = std::string(dump) + ".new";
    {
        std::ofstream f(tmp, std::ios::trunc);
        f << "Label1=" << Label1->GetLabel().utf8_str() << "\n"
          << "Label2=" << Label2->GetLabel().utf8_str() << "\n"
          << "Label9=" << Label9->GetLabel().utf8_str() << "\n"
          << "Label3=" << Label3->GetLabel().utf8_str() << "\n";
    }
    std::rename(tmp.c_str(), dump);
}

class AddrwatchApp : public wxApp {
public:
    bool OnInit() override {
        WatchSettings settings;
        std::string error;
        if (!read_watch_settings(settings_path.c_str(), settings, &error)) {
            std::fprintf(stderr, "addrwatch: %s\n", error.c_str());
            wxMessageBox(wxString::FromUTF8(error.c_str()), "addrwatch", wxOK | wxICON_ERROR);
            settings_refused = true;
            return false;
        }
        auto *form = new Form1(settings);
        form->Show();
        return true;
    }
};

wxIMPLEMENT_APP_NO_MAIN(AddrwatchApp);

int main(int argc, char **argv) {
    // --help and --version need no display.
    const int rc = parse_watch_command_line(argc, argv, "addrwatch",
                                            "Exit codes: 0 the window was closed, 1 usage error, 2 settings file\n"
                                            "refused, 3 no window could be opened (no display).\n",
                                            &settings_path);
    if (rc >= 0) return rc;
    const int code = wxEntry(argc, argv);
    if (settings_refused) return ADDRWATCH_EXIT_SETTINGS;
    // wxEntry fails (-1) when it cannot set up the toolkit, most often for want of a display.
    return code == 0 ? ADDRWATCH_EXIT_STOPPED : ADDRWATCH_EXIT_SETUP;
}
