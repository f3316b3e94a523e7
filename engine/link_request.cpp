/*
 * Fills the local module's link record and sends the remote a request to link. The wanted call is
 * compared with the other records, looked up in gwy_list for host and port, and resolved; the
 * record is filled after that, so a return between clearing and filling leaves it without a
 * remote. The port decides which protocol and socket carry the request. No answer is awaited here:
 * the record is left with connected at 0 and its countdown at LINK_COUNTDOWN.
 */
#include "link_request.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "log.h"
#include "resolve.h"
#include "state.h"

namespace {

const unsigned char REF_CONNECT[5] = {0x05, 0x00, 0x18, 0x00, 0x01};

// The leading decimal digits of a port text; no digits give 0. Saturates so
// an absurd text cannot overflow (such a port matches neither protocol).
long port_number(const char *p) {
    long n = 0;
    while (*p >= '0' && *p <= '9') {
        // The guard holds n to seven digits: "123456789" gives 1234567, and the digits after that
        // are only stepped over.
        if (n < 1000000) n = n * 10 + (*p - '0');
        ++p;
    }
    return n;
}

}  // namespace

void request_link(char from_module, const char *call, char to_module) {
    Engine &e = E();
    const int idx = module_index(from_module);
    if (idx < 0) {
        traceit("from_mod %c invalid\n", from_module);
        return;
    }

    char wanted[9];
    // Copied before the record is cleared, so call may even point into that record.
    std::snprintf(wanted, sizeof wanted, "%.8s", call);

    // Claim the record; it stays free while the remote is looked up.
    link_record &r = e.to_remote_g2[idx];
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.remote_call, wanted, sizeof wanted);
    r.remote_module = to_module;

    const link_record *conflict = nullptr;
    for (int i = 0; i < 3 && !conflict; ++i) {
        if (i == idx) continue;
        const link_record &o = e.to_remote_g2[i];
        if (link_in_use(o) && std::strcmp(o.remote_call, wanted) == 0 && o.remote_module == to_module) conflict = &o;
    }

    // Blanked again so that the returns below leave no name behind for a link that was not
    // requested.
    r.remote_call[0] = '\0';
    r.remote_module = ' ';

    if (conflict) {
        traceit("Another mod(%c) is already linked to %s %c\n", conflict->local_module, conflict->remote_call,
                conflict->remote_module);
        return;
    }

    auto gw = e.gwy_list.find(wanted);
    if (gw == e.gwy_list.end()) {
        traceit("%s not found in gwy list\n", wanted);
        return;
    }

    const std::string &payload = gw->second;
    const size_t sp = payload.find(' ');
    if (sp == std::string::npos) {
        traceit("Invalid payload [%s] for call [%s]\n", payload.c_str(), wanted);
        return;
    }
    // A payload that starts with a space has no host; the request ends without a log line.
    if (sp == 0) return;
    const std::string host = payload.substr(0, sp);
    const long port = port_number(payload.c_str() + sp + 1);

    in_addr ip{};
    if (!resolve_ipv4(host.c_str(), ip)) {
        traceit("Call %s is host %s but could not resolve to IP\n", wanted, host.c_str());
        return;
    }

    // The 9 bytes include the terminator, which the strcmp calls on remote_call rely on.
    std::memcpy(r.remote_call, wanted, sizeof wanted);
    r.remote_addr.sin_family = AF_INET;
    r.remote_addr.sin_port = htons(static_cast<uint16_t>(port));
    r.remote_addr.sin_addr = ip;
    r.countdown = LINK_COUNTDOWN;
    r.connected = 0;
    r.local_module = from_module;
    r.remote_module = to_module;
    r.out_stream_id[0] = r.out_stream_id[1] = 0;

    if (port == e.RMT_XRF_PORT) {
        unsigned char req[11];
        std::memcpy(req, e.OWNER, 8);
        req[8] = static_cast<unsigned char>(from_module);
        req[9] = static_cast<unsigned char>(to_module);
        req[10] = 0;
        traceit("sending link request from mod %c to link with: [%s] mod %c [%s]\n", r.local_module, r.remote_call,
                r.remote_module, host.c_str());
        for (int i = 0; i < 5; ++i) send_to(e.xrf_g2_sock, req, sizeof req, r.remote_addr);
        return;
    }

    // A REF system is connected once; further modules ride on that connection.
    for (int i = 0; i < 3; ++i) {
        // This module's record already carries the wanted call, so without the skip it could match
        // itself and hold back the connect.
        if (i == idx) continue;
        const link_record &o = e.to_remote_g2[i];
        // The record stays filled, with connected at 0, although no connect is sent for it.
        if (link_in_use(o) && std::strcmp(o.remote_call, wanted) == 0) return;
    }

    traceit("sending link command from mod %c to: [%s] mod %c [%s]\n", r.local_module, r.remote_call, r.remote_module,
            host.c_str());
    std::memcpy(e.queryCommand, REF_CONNECT, sizeof REF_CONNECT);
    send_to(e.ref_g2_sock, e.queryCommand, sizeof REF_CONNECT, r.remote_addr);
}
