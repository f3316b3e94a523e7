// SPDX-License-Identifier: GPL-2.0-or-later
// The console link program for headless sites and services: talvex CONFIG [LOGFILE].

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "command_line.h"
#include "core/config.h"
#include "core/config_json.h"
#include "core/log.h"
#include "core/text.h"
#include "service_notify.h"
#include "talvex.h"

namespace {
const char USAGE[] =
    "Usage: talvex CONFIG [LOGFILE]\n"
    "       talvex --check CONFIG\n"
    "       talvex --print-config CONFIG\n"
    "       talvex --help | --version\n"
    "\n"
    "Runs the link engine on the configuration file CONFIG. Every log line goes to\n"
    "standard output and, when LOGFILE is given, is appended to that file.\n"
    "SIGINT and SIGTERM unlink everything and stop; SIGHUP reopens LOGFILE (log rotation).\n"
    "Under systemd (Type=notify) it reports when its loop runs and feeds the watchdog.\n"
    "\n"
    "  --check    read and check CONFIG and its gateway list, open no socket\n"
    "  --print-config  print the values CONFIG gives, as JSON (for the site's scripts)\n"
    "  --help     this text\n"
    "  --version  the package's version, and the protocol version peers see\n"
    "\n"
    "Exit codes: 0 stopped by a signal (or --check passed), 1 usage error,\n"
    "2 configuration refused, 3 gateway list not loaded, 4 sockets could not be opened.\n";

// The values as talvex takes them, on standard output; what refuses the file on standard
// error instead. Reads nothing but the file (and the token file it names), logs nothing.
int print_config(const char *path) {
    std::string text;
    if (!read_text_file(path, text)) {
        fprintf(stderr, "talvex: cannot read %s: %s\n", path, std::strerror(errno));
        return TALVEX_EXIT_CONFIG;
    }
    const config_result r = parse_config(text, path, config_defaults());
    if (!r.usable) {
        for (const std::string &p : r.problems) fputs(p.c_str(), stderr);
        return TALVEX_EXIT_CONFIG;
    }
    fputs(config_json(r.c).c_str(), stdout);
    return 0;
}
}  // namespace

int main(int argc, char **argv) {
    program_args args = parse_program_args(argc, argv, true);
    switch (args.action) {
    case program_args::HELP:
        fputs(USAGE, stdout);
        return 0;
    case program_args::VERSION:
        print_engine_version("talvex");
        return 0;
    case program_args::USAGE_ERROR:
        return print_usage_error("talvex", args.error);
    case program_args::PRINT_CONFIG:
        return print_config(args.argv[1]);
    case program_args::CHECK:
    case program_args::RUN:
        break;
    }
    // Nothing to run on: the usage --help shows, as the error it is.
    if (args.argv.size() < 2) {
        fputs(USAGE, stderr);
        return TALVEX_EXIT_USAGE;
    }
    log_to_stdout(true);
    if (args.action == program_args::RUN) service_notify_setup();
    const int code = args.action == program_args::CHECK
                         ? talvex_check(args.argv[1])
                         : talvex_main(static_cast<int>(args.argv.size()), args.argv.data());
    log_to_stdout(false);  // pass on the last lines still queued for standard output
    return code;
}
