// SPDX-License-Identifier: GPL-2.0-or-later
// The console link program for headless sites and services: talvex CONFIG [LOGFILE].

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "command_line.h"
#include "core/config.h"
#include "core/config_json.h"
#include "core/gwys.h"
#include "core/log.h"
#include "core/text.h"
#include "service_notify.h"
#include "talvex.h"

namespace {
const char USAGE[] =
    "Usage: talvex CONFIG [LOGFILE]\n"
    "       talvex --check [--quiet] [--user NAME] CONFIG\n"
    "       talvex --print-config CONFIG\n"
    "       talvex --print-gwys GWYS\n"
    "       talvex --help | --version\n"
    "\n"
    "Runs the link engine on the configuration file CONFIG. Every log line goes to\n"
    "standard output and, when LOGFILE is given, is appended to that file.\n"
    "SIGINT and SIGTERM unlink everything and stop; SIGHUP reopens LOGFILE (log rotation).\n"
    "Under systemd (Type=notify) it reports when its loop runs and feeds the watchdog.\n"
    "\n"
    "  --check    read and check CONFIG and its gateway list, open no socket; each\n"
    "             fault as FILE:LINE: error|warning: reason, then a count of both\n"
    "  --quiet    with --check: only the faults and the count\n"
    "  --user NAME  with --check: the files as NAME reaches them (as root: talvex)\n"
    "  --print-config  print the values CONFIG gives, as JSON (for the site's scripts)\n"
    "  --print-gwys    print the entries the gateway list GWYS gives, as JSON\n"
    "  --help     this text\n"
    "  --version  the package's version, and the protocol version peers see\n"
    "\n"
    "Exit codes: 0 stopped by a signal (or --check passed), 1 usage error,\n"
    "2 configuration refused (--print-gwys: lines of the list refused),\n"
    "3 gateway list not loaded, 4 sockets could not be opened.\n";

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

// The entries as talvex takes them, on standard output, with the numbers of the lines it
// refuses; why each is refused on standard error. No configuration: no callsign is the
// site's own, and the protocol of a port is the configuration's to say.
int print_gwys(const char *path) {
    std::string text;
    if (!read_text_file(path, text)) {
        fprintf(stderr, "talvex: cannot read %s: %s\n", path, std::strerror(errno));
        return TALVEX_EXIT_GWYS;
    }
    const gwys_result g = parse_gwys(text, path, nullptr);
    nlohmann::ordered_json j;
    j["entries"] = nlohmann::json::array();
    for (const gwys_line &l : g.entries)
        j["entries"].push_back({{"call", std::string(trim_blanks(l.call))}, {"host", l.host}, {"port", l.port}});
    j["refused"] = g.refused;
    fputs((j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n").c_str(), stdout);
    fflush(stdout);  // the entries, then why the others are not among them
    for (const gwys_note &n : g.notes)
        if (n.kind == gwys_note::refused || n.kind == gwys_note::too_long) fputs(n.text.c_str(), stderr);
    return g.refused.empty() ? 0 : TALVEX_EXIT_CONFIG;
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
    case program_args::PRINT_GWYS:
        return print_gwys(args.argv[1]);
    case program_args::CHECK:
    case program_args::RUN:
        break;
    }
    // Nothing to run on: the usage --help shows, as the error it is.
    if (args.argv.size() < 2) {
        fputs(USAGE, stderr);
        return TALVEX_EXIT_USAGE;
    }
    // --check --quiet prints its faults alone, without the lines of the reading.
    if (!args.quiet) log_to_stdout(true);
    if (args.action == program_args::RUN) service_notify_setup();
    const int code = args.action == program_args::CHECK
                         ? talvex_check(args.argv[1], check_options{args.quiet, args.user})
                         : talvex_main(static_cast<int>(args.argv.size()), args.argv.data());
    log_to_stdout(false);  // pass on the last lines still queued for standard output
    return code;
}
