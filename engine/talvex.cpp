#include "talvex.h"

#include <wx/regex.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "control.h"
#include "core/config.h"
#include "core/gwys.h"
#include "core/log.h"
#include "core/net.h"
#include "core/state.h"
#include "links/link_control.h"
#include "links/state.h"
#include "loop.h"
#include "reports/dashboard.h"
#include "reports/status_file.h"
#include "reports/status_json.h"
#include "site/state.h"
#include "site/transmission.h"

namespace {

const char *IRC_PATTERN = "^(([1-9][A-Z])|([A-Z][0-9])|([A-Z][A-Z][0-9]))[0-9A-Z]*[A-Z][ ]*[ A-RT-Z]$";

// The engine's sockets: where each is bound, and what the log calls it.
struct socket_spec {
    int Engine::*sock;
    const char *key;  // the port's configuration key
    int config::*port;
    const char *create_failed;  // with the errno
    const char *bind_failed;    // with the port and the errno
    const char *closed;
};
const socket_spec SOCKETS[] = {
    {&Engine::xrf_g2_sock, "RMT_XRF_PORT", &config::RMT_XRF_PORT, "Failed to create gateway socket for XRF,errno=%d\n",
     "Failed to bind gateway socket on port %d, errno=%d\n", "Closed RMT_XRF_PORT\n"},
    {&Engine::ref_g2_sock, "RMT_REF_PORT", &config::RMT_REF_PORT, "Failed to create gateway socket for REF, errno=%d\n",
     "Failed to bind gateway socket on port %d for REF, errno=%d\n", "Closed RMT_REF_PORT\n"},
    {&Engine::dcs_g2_sock, "RMT_DCS_PORT", &config::RMT_DCS_PORT, "Failed to create gateway socket for DCS, errno=%d\n",
     "Failed to bind gateway socket on port %d for DCS, errno=%d\n", "Closed RMT_DCS_PORT\n"},
    {&Engine::rptr_sock, "MY_TALVEX_PORT", &config::MY_TALVEX_PORT, "Failed to create repeater socket,errno=%d\n",
     "Failed to bind repeater socket on port %d, errno=%d\n", "Closed MY_TALVEX_PORT\n"},
};

}  // namespace

void engine_fresh() {
    control_close();
    config_use(config_defaults());
    core_fresh();
    links_fresh();
    site_fresh();
    status_json_fresh();
}

void sigCatch(int sig) {
    if (sig == SIGTERM || sig == SIGINT) engine_stop();
    // A closed terminal or a log rotation: the loop reopens the log file, links stay up.
    if (sig == SIGHUP) {
        log_request_reopen();
        engine_wake();
    }
}

bool compile_irc_regex() {
    Engine &e = E();
    e.ircRegEx = std::make_unique<wxRegEx>();
    e.ircRegEx->Compile(IRC_PATTERN, wxRE_EXTENDED | wxRE_NOSUB);
    return e.ircRegEx->IsValid();
}

bool open_sockets() {
    Engine &e = E();
    const config &c = cfg();
    for (const socket_spec &s : SOCKETS) {
        bool bind_failed = false;
        const int port = c.*s.port;
        e.*s.sock = open_udp_socket(c.MY_TALVEX_IP, port, &bind_failed);
        if (e.*s.sock >= 0) continue;
        // A failure leaves no socket open.
        if (bind_failed)
            traceit(s.bind_failed, port, errno);
        else
            traceit(s.create_failed, errno);
        close_sockets();
        return false;
    }
    // Room for a few hundred milliseconds of traffic while the engine waits for a CPU.
    for (const socket_spec &s : SOCKETS) {
        const int granted = grow_receive_buffer(e.*s.sock, RECEIVE_BUFFER_BYTES);
        if (granted < RECEIVE_BUFFER_BYTES)
            traceit("Receive buffer on %s is %d bytes, less than the %d asked for (net.core.rmem_max)\n", s.key,
                    granted, RECEIVE_BUFFER_BYTES);
    }
    if (!peer_parse(c.TO_G2_EXTERNAL_IP, c.TO_G2_EXTERNAL_PORT, e.toLocalg2)) e.toLocalg2 = peer_addr{};
    return true;
}

void close_sockets() {
    Engine &e = E();
    for (const socket_spec &s : SOCKETS) close_socket(e.*s.sock);
}

void engine_shutdown() {
    Engine &e = E();
    air_drop_all();  // a transmission cut short is no worse than one that never started
    links_shutdown();
    print_status_file();
    control_close();
    for (const socket_spec &s : SOCKETS) {
        if (e.*s.sock < 0) continue;
        close_socket(e.*s.sock);
        traceit("%s", s.closed);
    }
    dashboard_stop();
    traceit("talvex exiting\n");
}

int talvex_main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);

    if (argc < 2) {
        traceit("Usage: ./talvex talvex.cfg [talvex.log]\n");
        return TALVEX_EXIT_USAGE;
    }
    if (argc == 3 && !log_open_file(argv[2])) traceit("INFO: log file %s could not be opened/created\n", argv[2]);

    if (!compile_irc_regex()) {
        traceit("The IRC regular expression is NOT valid\n");
        return TALVEX_EXIT_USAGE;
    }

    signal(SIGTERM, sigCatch);
    signal(SIGINT, sigCatch);
    signal(SIGHUP, sigCatch);

    // A failed start must not look like a clean stop to a service manager or a script.
    int code = TALVEX_EXIT_CONFIG;
    if (!read_config(argv[1])) {
        traceit("Failed to process config file %s\n", argv[1]);
    } else {
        const config &c = cfg();
        if (c.DASHBOARD[0]) dashboard_start(c.DASHBOARD);
        print_status_file();
        code = TALVEX_EXIT_GWYS;
        if (load_gwys(c.GWYS)) {
            code = TALVEX_EXIT_SOCKETS;
            if (!open_sockets()) {
                traceit("srv_open() failed\n");
            } else {
                // Without it the site still runs; the log says why it is missing.
                if (c.CONTROL_SOCKET[0]) (void)control_open(c.CONTROL_SOCKET);
                traceit("talvex %s initialized...entering processing loop\n", ENGINE_VERSION);
                runit();
                traceit("Leaving processing loop...\n");
                code = TALVEX_EXIT_STOPPED;
            }
        }
    }

    engine_shutdown();
    return code;
}

int talvex_check(const char *config_path) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int warnings = 0;
    if (!read_config(config_path, &warnings)) {
        traceit("Failed to process config file %s\n", config_path);
        return TALVEX_EXIT_CONFIG;
    }
    if (!load_gwys(cfg().GWYS)) return TALVEX_EXIT_GWYS;
    // A skipped line leaves a default in force that the file may have meant to change.
    if (warnings)
        traceit("Configuration %s and gateway list %s are usable, but with %d warning%s: see the lines above\n",
                config_path, cfg().GWYS, warnings, warnings == 1 ? "" : "s");
    else
        traceit("Configuration %s and gateway list %s are usable\n", config_path, cfg().GWYS);
    return TALVEX_EXIT_STOPPED;
}
