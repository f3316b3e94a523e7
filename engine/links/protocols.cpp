// SPDX-License-Identifier: GPL-2.0-or-later
#include "links/protocols.h"

#include "core/state.h"
#include "links/dcs.h"
#include "links/ref.h"
#include "links/xrf.h"

// Fields a row leaves out are null or false: the protocol has no such part. Each row by
// concern: sockets, receive, link control, frame form, relay rules, timers.
constexpr link_protocol LINK_PROTOCOL_TABLE[LINK_PROTOCOLS] = {
    {.proto = link_proto::xrf,
     .sockets = {{"the XRF port", "Failed to create gateway socket for XRF: %s\n",
                  "Failed to bind gateway socket on port %d: %s\n", "Closed RMT_XRF_PORT\n"},
                 {"the XRF port over IPv6", "Failed to create IPv6 gateway socket for XRF: %s\n",
                  "Failed to bind IPv6 gateway socket on port %d for XRF: %s\n", "Closed RMT_XRF_PORT on IPv6\n"}},
     .receive = xrf_receive, .max_read = 100,
     .link_request = xrf_link_request, .keepalive = xrf_send_keepalive, .keepalive_user = xrf_keepalive_to,
     .unlink = xrf_send_unlink,
     .queue_frame = xrf_queue_frame, .queue_to_link = xrf_queue_to_link,
     .gives_cq = true,
     .keepalive_period_ms = 1000, .silent_seconds = LINK_COUNTDOWN},
    {.proto = link_proto::ref,
     .sockets = {{"the REF port", "Failed to create gateway socket for REF: %s\n",
                  "Failed to bind gateway socket on port %d for REF: %s\n", "Closed RMT_REF_PORT\n"},
                 {"the REF port over IPv6", "Failed to create IPv6 gateway socket for REF: %s\n",
                  "Failed to bind IPv6 gateway socket on port %d for REF: %s\n", "Closed RMT_REF_PORT on IPv6\n"}},
     .receive = ref_receive, .max_read = 100,
     .link_request = ref_link_request, .keepalive_user = ref_send_ack,
     .goodbye_user = ref_send_disconnect, .unlink = ref_send_unlink,
     .queue_frame = ref_queue_frame, .queue_to_link = ref_queue_to_link,
     .timers = ref_timers,
     .header_names_peer_in_rpt1 = true, .takes_cq = true,
     .keepalive_period_ms = 1000, .silent_seconds = LINK_COUNTDOWN},
    {.proto = link_proto::dcs,
     .sockets = {{"the DCS port", "Failed to create gateway socket for DCS: %s\n",
                  "Failed to bind gateway socket on port %d for DCS: %s\n", "Closed RMT_DCS_PORT\n"},
                 {"the DCS port over IPv6", "Failed to create IPv6 gateway socket for DCS: %s\n",
                  "Failed to bind IPv6 gateway socket on port %d for DCS: %s\n", "Closed RMT_DCS_PORT on IPv6\n"}},
     // A connect is the longest datagram of the protocol.
     .receive = dcs_receive, .max_read = sizeof Engine::receive_buffer,
     .link_request = dcs_link_request, .keepalive = dcs_send_keepalive,
     // A stream the peer was sending us must still end at the local gateway.
     .unlink = dcs_send_unlink, .ended = dcs_end_inbound,
     .queue_to_link = dcs_queue_to_link,
     .timers = dcs_timers,
     .keepalive_period_ms = 1000, .silent_seconds = LINK_COUNTDOWN},
};

namespace {
// Indexed by link_proto, and with what every caller calls unchecked: a row out of place would
// speak for another protocol, a missing one would be called as null.
constexpr bool rows_sound() {
    for (int i = 0; i < LINK_PROTOCOLS; ++i) {
        const link_protocol &p = LINK_PROTOCOL_TABLE[i];
        if (static_cast<int>(p.proto) != i || !p.receive || p.max_read == 0 || !p.link_request || !p.unlink ||
            !p.queue_to_link || p.silent_seconds <= 0)
            return false;
        for (const link_protocol::socket_texts &t : p.sockets)
            if (!t.what || !t.create_failed || !t.bind_failed || !t.closed) return false;
    }
    return true;
}
}  // namespace
// GCC's sanitizer builds keep null checks of function addresses, which it then cannot fold:
// every other build checks the rows.
#if !defined(__SANITIZE_ADDRESS__)
static_assert(rows_sound(), "every row in the order of link_proto, with its handler, request, unlink and frame form");
#endif
