#include "talvex.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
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
#include "loop.h"
#include "reports/dashboard.h"
#include "reports/status_file.h"
#include "site/transmission.h"

namespace {

const char *IRC_PATTERN = "^(([1-9][A-Z])|([A-Z][0-9])|([A-Z][A-Z][0-9]))[0-9A-Z]*[A-Z][ ]*[ A-RT-Z]$";

void close_sock(int &s) {
    if (s >= 0) close(s);
    s = -1;
}

// Creates a non-blocking IPv4 UDP socket; -1 with errno set on failure.
int udp_socket() {
    int s = socket(PF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    return s;
}

bool bind_to(int s, const char *ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, ip, &a.sin_addr) != 1) {
        errno = EINVAL;
        return false;
    }
    return bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

}  // namespace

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
    // A failure leaves no socket open.
    auto fail = [&e]() {
        for (int *s : {&e.xrf_g2_sock, &e.ref_g2_sock, &e.dcs_g2_sock, &e.rptr_sock}) close_sock(*s);
        return false;
    };
    e.xrf_g2_sock = udp_socket();
    if (e.xrf_g2_sock < 0) {
        traceit("Failed to create gateway socket for XRF,errno=%d\n", errno);
        return fail();
    }
    if (!bind_to(e.xrf_g2_sock, e.MY_TALVEX_IP, e.RMT_XRF_PORT)) {
        traceit("Failed to bind gateway socket on port %d, errno=%d\n", e.RMT_XRF_PORT, errno);
        return fail();
    }
    e.ref_g2_sock = udp_socket();
    if (e.ref_g2_sock < 0) {
        traceit("Failed to create gateway socket for REF, errno=%d\n", errno);
        return fail();
    }
    if (!bind_to(e.ref_g2_sock, e.MY_TALVEX_IP, e.RMT_REF_PORT)) {
        traceit("Failed to bind gateway socket on port %d for REF, errno=%d\n", e.RMT_REF_PORT, errno);
        return fail();
    }
    e.dcs_g2_sock = udp_socket();
    if (e.dcs_g2_sock < 0) {
        traceit("Failed to create gateway socket for DCS, errno=%d\n", errno);
        return fail();
    }
    if (!bind_to(e.dcs_g2_sock, e.MY_TALVEX_IP, e.RMT_DCS_PORT)) {
        traceit("Failed to bind gateway socket on port %d for DCS, errno=%d\n", e.RMT_DCS_PORT, errno);
        return fail();
    }
    e.rptr_sock = udp_socket();
    if (e.rptr_sock < 0) {
        traceit("Failed to create repeater socket,errno=%d\n", errno);
        return fail();
    }
    if (!bind_to(e.rptr_sock, e.MY_TALVEX_IP, e.MY_TALVEX_PORT)) {
        traceit("Failed to bind repeater socket on port %d, errno=%d\n", e.MY_TALVEX_PORT, errno);
        return fail();
    }

    // Room for a few hundred milliseconds of traffic while the engine waits for a CPU.
    const struct {
        int sock;
        const char *name;
    } socks[] = {{e.xrf_g2_sock, "RMT_XRF_PORT"},
                 {e.ref_g2_sock, "RMT_REF_PORT"},
                 {e.dcs_g2_sock, "RMT_DCS_PORT"},
                 {e.rptr_sock, "MY_TALVEX_PORT"}};
    for (const auto &s : socks) {
        const int granted = grow_receive_buffer(s.sock, RECEIVE_BUFFER_BYTES);
        if (granted < RECEIVE_BUFFER_BYTES)
            traceit("Receive buffer on %s is %d bytes, less than the %d asked for (net.core.rmem_max)\n", s.name,
                    granted, RECEIVE_BUFFER_BYTES);
    }

    std::memset(&e.toLocalg2, 0, sizeof e.toLocalg2);
    e.toLocalg2.sin_family = AF_INET;
    e.toLocalg2.sin_port = htons(static_cast<uint16_t>(e.TO_G2_EXTERNAL_PORT));
    if (inet_pton(AF_INET, e.TO_G2_EXTERNAL_IP, &e.toLocalg2.sin_addr) != 1) e.toLocalg2.sin_addr.s_addr = INADDR_NONE;
    return true;
}

void engine_shutdown() {
    Engine &e = E();
    air_drop_all();  // a transmission cut short is no worse than one that never started
    links_shutdown();
    print_status_file();
    control_close();

    if (e.xrf_g2_sock >= 0) {
        close_sock(e.xrf_g2_sock);
        traceit("Closed RMT_XRF_PORT\n");
    }
    if (e.ref_g2_sock >= 0) {
        close_sock(e.ref_g2_sock);
        traceit("Closed RMT_REF_PORT\n");
    }
    if (e.dcs_g2_sock >= 0) {
        close_sock(e.dcs_g2_sock);
        traceit("Closed RMT_DCS_PORT\n");
    }
    if (e.rptr_sock >= 0) {
        close_sock(e.rptr_sock);
        traceit("Closed MY_TALVEX_PORT\n");
    }
    dashboard_stop();
    traceit("talvex exiting\n");
}

int talvex_main(int argc, char **argv) {
    Engine &e = E();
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

    for (link_record &r : e.to_remote_g2) {
        const char lm = r.local_module;
        clear_link(r);
        r.local_module = lm;
    }

    // A failed start must not look like a clean stop to a service manager or a script.
    int code = TALVEX_EXIT_CONFIG;
    if (!read_config(argv[1])) {
        traceit("Failed to process config file %s\n", argv[1]);
    } else {
        if (e.DASHBOARD[0]) dashboard_start(e.DASHBOARD);
        print_status_file();
        code = TALVEX_EXIT_GWYS;
        if (load_gwys(e.GWYS)) {
            code = TALVEX_EXIT_SOCKETS;
            if (!open_sockets()) {
                traceit("srv_open() failed\n");
            } else {
                for (link_record &r : e.to_remote_g2) clear_link(r);
                // Without it the site still runs; the log says why it is missing.
                if (e.CONTROL_SOCKET[0]) (void)control_open(e.CONTROL_SOCKET);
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
    if (!read_config(config_path)) {
        traceit("Failed to process config file %s\n", config_path);
        return TALVEX_EXIT_CONFIG;
    }
    if (!load_gwys(E().GWYS)) return TALVEX_EXIT_GWYS;
    traceit("Configuration %s and gateway list %s are usable\n", config_path, E().GWYS);
    return TALVEX_EXIT_STOPPED;
}
