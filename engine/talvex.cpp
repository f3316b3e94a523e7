// SPDX-License-Identifier: GPL-2.0-or-later
#include "talvex.h"


#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "control.h"
#include "core/access_list.h"
#include "core/text.h"
#include "core/config.h"
#include "core/config_check.h"
#include "core/gwys.h"
#include "core/log.h"
#include "core/net.h"
#include "core/peer.h"
#include "core/state.h"
#include "links/link_control.h"
#include "links/protocols.h"
#include "links/state.h"
#include "loop.h"
#include "reports/dashboard.h"
#include "reports/mqtt.h"
#include "reports/state.h"
#include "reports/status_file.h"
#include "site/state.h"
#include "site/transmission.h"
#include "top_state.h"

namespace {

constexpr const char *IRC_PATTERN = "^(([1-9][A-Z])|([A-Z][0-9])|([A-Z][A-Z][0-9]))[0-9A-Z]*[A-Z][ ]*[ A-RT-Z]$";

// The engine's sockets: where each is bound, and what the log calls it. The IPv6 ones are
// opened only when MY_TALVEX_IP6 is set.
struct socket_spec {
    int *sock;
    const char *key;  // the port's configuration key
    int port;
    bool v6;                    // on MY_TALVEX_IP6, not MY_TALVEX_IP
    const char *create_failed;  // with the reason
    const char *bind_failed;    // with the port and the reason
    const char *closed;
};
constexpr int SOCKET_COUNT = LINK_PROTOCOLS * SOCKET_FAMILIES + 1;

// The sockets in the order they are opened: each link protocol's on IPv4, the local
// gateway's, each link protocol's on IPv6.
void socket_specs(socket_spec (&out)[SOCKET_COUNT]) {
    Engine &e = E();
    int n = 0;
    for (int family = 0; family < SOCKET_FAMILIES; ++family) {
        if (family == 1)
            out[n++] = {&e.rptr_sock, "MY_TALVEX_PORT", cfg().MY_TALVEX_PORT, false,
                        "Failed to create repeater socket: %s\n", "Failed to bind repeater socket on port %d: %s\n",
                        "Closed MY_TALVEX_PORT\n"};
        for (const link_protocol &p : LINK_PROTOCOL_TABLE) {
            const link_protocol::socket_texts &t = p.sockets[family];
            out[n++] = {&e.link_socks[static_cast<int>(p.proto)][family], proto_port_key(p.proto), proto_port(p.proto),
                        family == 1, t.create_failed, t.bind_failed, t.closed};
        }
    }
}

const peer_addr &socket_ip(const socket_spec &s, const config &c) { return s.v6 ? c.MY_TALVEX_IP6 : c.MY_TALVEX_IP; }

// The line a site can act on: which key to change, the address and port, the reason in words.
// An address this machine does not have is the address key's fault; anything else the port's.
void bind_failure_explained(const socket_spec &s, const peer_addr &at, int err) {
    const char *key = err == EADDRNOTAVAIL ? (s.v6 ? "MY_TALVEX_IP6" : "MY_TALVEX_IP") : s.key;
    log_line("%s: cannot bind %s: %s\n", key, peer_text(at).c_str(), std::strerror(err));
}

}  // namespace

void engine_fresh() {
    control_close();
    top_fresh();
    reports_fresh();
    log_fresh();
    core_fresh();
    links_fresh();
    site_fresh();
}

void on_stop_signal(int sig) {
    if (sig == SIGTERM || sig == SIGINT) engine_stop();
    // A closed terminal or a log rotation: the loop reopens the log file, links stay up.
    if (sig == SIGHUP) {
        log_request_reopen();
        engine_wake();
    }
}

bool compile_callsign_pattern() {
    Engine &e = E();
    try {
        e.callsign_pattern = std::make_unique<std::regex>(IRC_PATTERN, std::regex::extended | std::regex::nosubs);
    } catch (const std::regex_error &) {
        e.callsign_pattern.reset();
    }
    return e.callsign_pattern != nullptr;
}

bool open_sockets() {
    Engine &e = E();
    const config &c = cfg();
    socket_spec sockets[SOCKET_COUNT];
    socket_specs(sockets);
    for (const socket_spec &s : sockets) {
        const peer_addr &ip = socket_ip(s, c);
        if (!ip.valid()) continue;
        bool bind_failed = false;
        const int port = s.port;
        const peer_addr at = with_port(ip, port);
        *s.sock = open_udp_socket(at, &bind_failed);
        if (*s.sock >= 0) continue;
        const int err = errno;
        // A failure leaves no socket open.
        if (bind_failed) {
            log_line(s.bind_failed, port, std::strerror(err));
            bind_failure_explained(s, at, err);
        } else {
            log_line(s.create_failed, std::strerror(err));
        }
        close_sockets();
        return false;
    }
    // Room for a few hundred milliseconds of traffic while the engine waits for a CPU.
    for (const socket_spec &s : sockets) {
        if (*s.sock < 0) continue;
        const int granted = grow_receive_buffer(*s.sock, RECEIVE_BUFFER_BYTES);
        if (granted < RECEIVE_BUFFER_BYTES)
            log_line("Receive buffer on %s%s is %d bytes, less than the %d asked for (net.core.rmem_max)\n", s.key,
                    s.v6 ? " (IPv6)" : "", granted, RECEIVE_BUFFER_BYTES);
    }
    e.local_gateway = c.TO_G2_EXTERNAL_IP.valid() ? with_port(c.TO_G2_EXTERNAL_IP, c.TO_G2_EXTERNAL_PORT) : peer_addr{};
    return true;
}

void close_sockets() {
    socket_spec sockets[SOCKET_COUNT];
    socket_specs(sockets);
    for (const socket_spec &s : sockets) close_socket(*s.sock);
}

void engine_shutdown() {
    transmissions_drop_all();  // a transmission cut short is no worse than one that never started
    links_shutdown();
    print_status_file();
    // The links' and users' last events and the empty status, then "offline".
    mqtt_flush();
    mqtt_stop();
    control_close();
    socket_spec sockets[SOCKET_COUNT];
    socket_specs(sockets);
    for (const socket_spec &s : sockets) {
        if (*s.sock < 0) continue;
        close_socket(*s.sock);
        log_line("%s", s.closed);
    }
    dashboard_stop();
    log_line("talvex exiting\n");
}

int talvex_main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);

    if (argc < 2) {
        log_line("Usage: ./talvex talvex.cfg [talvex.log]\n");
        return TALVEX_EXIT_USAGE;
    }
    if (argc == 3 && !log_open_file(argv[2])) log_line("INFO: log file %s could not be opened/created: %s\n", argv[2], std::strerror(errno));

    if (!compile_callsign_pattern()) {
        log_line("The IRC regular expression is NOT valid\n");
        return TALVEX_EXIT_USAGE;
    }

    signal(SIGTERM, on_stop_signal);
    signal(SIGINT, on_stop_signal);
    signal(SIGHUP, on_stop_signal);

    // Until this start holds its sockets the site's files may be a running instance's.
    status_files_hold(true);
    // A failed start must not look like a clean stop to a service manager or a script.
    int code = TALVEX_EXIT_CONFIG;
    if (!read_config(argv[1]) || !mqtt_check(cfg()) || !access_load(cfg().ACCESS_LIST)) {
        log_line("Failed to process config file %s\n", argv[1]);
    } else {
        const config &c = cfg();
        if (!c.DASHBOARD.empty()) dashboard_start(c.DASHBOARD, c.dashboard_token);
        code = TALVEX_EXIT_GWYS;
        if (load_gwys(c.GWYS)) {
            code = TALVEX_EXIT_SOCKETS;
            if (!open_sockets()) {
                log_line("Sockets could not be opened (see the line above): talvex does not start\n");
            } else {
                status_files_hold(false);
                print_status_file();
                // "online" then means relaying: a dashboard that acts on it is not early.
                mqtt_start(c);
                // Without it the site still runs; the log says why it is missing.
                if (c.CONTROL_SOCKET[0]) (void)control_open(c.CONTROL_SOCKET);
                log_line("talvex %s initialized...entering processing loop\n", ENGINE_VERSION);
                run_loop();
                log_line("Leaving processing loop...\n");
                code = TALVEX_EXIT_STOPPED;
            }
        }
    }

    engine_shutdown();
    return code;
}

namespace {

// A fault or the summary: a log line, or with --quiet a plain line of its own.
void check_say(const check_options &o, const std::string &text) {
    if (o.quiet)
        std::printf("%s\n", text.c_str());
    else
        log_line("%s\n", text.c_str());
}

std::string counted(int n, const char *what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); }

// The access list's faults: the first line it cannot take (the list is then refused), and a
// byte-order mark.
void access_list_faults(const char *path, config_faults &faults) {
    if (!path[0]) return;
    std::string text;
    if (!read_text_file(path, text)) {
        faults.push_back(config_fault{fault_level::error, path, 0, std::string("cannot be read: ") + std::strerror(errno)});
        return;
    }
    if (text_lines(text).byte_order_mark())
        faults.push_back(config_fault{fault_level::warning, path, 1,
                                      "the file begins with a UTF-8 byte-order mark, skipped (an editor may have added it)"});
    access_list list;
    access_fault why;
    if (!access_parse(text, list, why)) faults.push_back(config_fault{fault_level::error, path, why.line_no, why.reason});
}

// Prints the faults and the line counting them; the exit code they come to.
int check_verdict(const check_options &o, const char *config_path, config_faults faults, int exit_code) {
    // File by file, as first named; in each, the faults of the whole file, then line by line.
    std::vector<std::string> files_seen;
    for (const config_fault &f : faults)
        if (std::find(files_seen.begin(), files_seen.end(), f.file) == files_seen.end()) files_seen.push_back(f.file);
    const auto rank = [&](const config_fault &f) {
        return std::make_pair(std::find(files_seen.begin(), files_seen.end(), f.file) - files_seen.begin(), f.line);
    };
    std::stable_sort(faults.begin(), faults.end(),
                     [&](const config_fault &a, const config_fault &b) { return rank(a) < rank(b); });
    int errors = 0, warnings = 0;
    for (const config_fault &f : faults) {
        check_say(o, fault_text(f));
        (f.level == fault_level::error ? errors : warnings) += 1;
    }
    const std::string files = std::string("Configuration ") + config_path +
                              (cfg().GWYS[0] ? std::string(" and gateway list ") + cfg().GWYS : std::string());
    if (errors || exit_code != TALVEX_EXIT_STOPPED) {
        if (exit_code != TALVEX_EXIT_GWYS) log_line("Failed to process config file %s\n", config_path);
        check_say(o, files + (cfg().GWYS[0] ? " are" : " is") + " not usable: " + counted(errors, "error") + ", " +
                         counted(warnings, "warning"));
        return exit_code != TALVEX_EXIT_STOPPED ? exit_code : TALVEX_EXIT_CONFIG;
    }
    // A skipped line leaves a default in force that the file may have meant to change.
    check_say(o, warnings ? files + " are usable: 0 errors, " + counted(warnings, "warning") : files + " are usable");
    return TALVEX_EXIT_STOPPED;
}

}  // namespace

int talvex_check(const char *config_path, const check_options &o) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    service_user user;
    const bool as_user = o.user.empty() ? geteuid() == 0 && find_service_user("talvex", user)
                                        : find_service_user(o.user.c_str(), user);
    if (!o.user.empty() && !as_user) {
        std::fprintf(stderr, "talvex: --user %s: there is no such user\n", o.user.c_str());
        return TALVEX_EXIT_USAGE;
    }
    std::string text;
    if (!read_text_file(config_path, text)) {
        const int err = errno;
        report_open_failure(config_path, err);
        return check_verdict(o, config_path,
                             {config_fault{fault_level::error, config_path, 0, std::string("cannot be read: ") + std::strerror(err)}},
                             TALVEX_EXIT_CONFIG);
    }
    log_line("Reading file %s\n", config_path);
    // On what is in use: the defaults, before any file was read.
    const config_result read = parse_config(text, config_path, cfg());
    for (const std::string &m : read.messages) log_line("%s", m.c_str());
    config_use(read.c);
    config_faults faults = read.faults;
    if (!read.usable) return check_verdict(o, config_path, faults, TALVEX_EXIT_CONFIG);

    // Loaded as the start loads it, for its log lines; its faults are named below.
    if (cfg().ACCESS_LIST[0]) (void)access_load(cfg().ACCESS_LIST);
    access_list_faults(cfg().ACCESS_LIST, faults);
    int refused_entries = 0;
    if (!load_gwys(cfg().GWYS, &refused_entries, &faults)) {
        faults.push_back(config_fault{fault_level::error, config_path, config_line_of(cfg(), "GWYS"),
                                      std::string("GWYS ") + cfg().GWYS + " cannot be read: " + std::strerror(errno)});
        return check_verdict(o, config_path, faults, TALVEX_EXIT_GWYS);
    }
    const auto line_of = [](const char *key) { return config_line_of(cfg(), key); };
    const config_faults site = config_site_faults(cfg(), check_scope{config_path, line_of, as_user ? &user : nullptr});
    faults.insert(faults.end(), site.begin(), site.end());
    // The MQTT library's own view of the settings, once the plain faults are out of the way.
    const bool mqtt_named = std::any_of(site.begin(), site.end(), [](const config_fault &f) {
        return f.level == fault_level::error && f.text.compare(0, 5, "MQTT_") == 0;
    });
    if (!mqtt_named && !mqtt_check(cfg()))
        faults.push_back(config_fault{fault_level::error, config_path, config_line_of(cfg(), "MQTT_HOST"),
                                      "MQTT_HOST and its keys are refused by the MQTT library (see the line above)"});
    return check_verdict(o, config_path, faults, TALVEX_EXIT_STOPPED);
}
