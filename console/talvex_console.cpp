// The console link program for headless sites: talvex CONFIG [LOGFILE].
#include <wx/init.h>

#include "log.h"
#include "talvex.h"

int main(int argc, char **argv) {
    // wxBase's threads need the library initialised; no display is involved.
    wxInitializer wx;
    if (!wx.IsOk()) return 1;
    log_to_stdout(true);
    const int code = talvex_main(argc, argv);
    log_to_stdout(false);  // pass on the last lines still queued for standard output
    return code;
}
