// SPDX-License-Identifier: GPL-2.0-or-later
// A link record's life: claimed by a request or by a system linking itself in, confirmed
// by its peer, refreshed by the peer's traffic, fed by one stream at a time, and ended with
// a reason that says what the users see. Nothing else writes a record (its protocol's own
// part, dcs and ref, belongs to that protocol's file).
#pragma once

#include "core/announce_request.h"
#include "core/peer.h"
#include "core/proto.h"
#include "links/state.h"

bool link_in_use(const link_record &r);
// The record is in use, speaks proto and its peer is the sender: address and port.
bool link_matches(const link_record &r, link_proto proto, const peer_addr &from);
// A link of proto has the sender's address, at whatever port: another port of a linked
// system is neither that link nor a stranger who may become a dongle user there.
bool link_at_host(link_proto proto, const peer_addr &from);
// The record of module index idx (0 to 2).
const link_record &link_of(int idx);

// Module idx's record taken for a link to module to_module of call over proto at addr
// (nobody while the host's address is looked up: nothing is sent to it then), asked for
// by. The module is not confirmed; whatever the record held before must have ended. Once
// the address is known, the link is "linking". It speaks from `local`, the address of ours
// a peer linking itself in dialled; an outbound link (nobody) from the address the kernel
// picks for its peer now, kept for the link's life.
link_record &link_claim(int idx, const char *call, char to_module, link_proto proto, const peer_addr &addr,
                        const link_asker &by, const peer_addr &local = peer_addr{});
// The peer confirmed the link: it is shown, and announced as linked. False when it was
// confirmed already. (Whether a confirmation also refreshes the link is the protocol's call.)
bool link_confirm(link_record &r);
// The peer was heard: the link lives as long more as its protocol lets a peer be silent.
void link_refresh(link_record &r);
// A second without the peer gone (the tick); true when the link's time has run out.
bool link_count_down(link_record &r);
// The peer's datagram arrived at our address `local`: a link the peer made answers from
// there now; one we made keeps the address it started from.
void link_heard_at(link_record &r, const peer_addr &local);
// The stream the link is fed from now (0, 0: none).
void link_feed(link_record &r, const unsigned char sid[2]);

// Why a link ends, and so what the users see.
enum class link_end_reason {
    unlinked,         // a user's command: "Unlinked from", the unlink sent, "UNLINKED" announced
    going_home,       // the module was quiet away from its home: as unlinked, unannounced
    timeout,          // nothing heard for LINK_COUNTDOWN seconds: "UNLINKED TIMEOUT" announced
    rejected,         // the peer refused the link: "FAILED TO LINK" announced
    login_failed,     // a REF system refused our login: "FAILED TO LINK" announced
    busy,             // a REF system answered the login with anything but OK: as login_failed
    remote_unlinked,  // the peer unlinked us: "UNLINKED" announced
    disconnected,     // a REF system disconnected us: logged only
    unresolved,       // the host's address was not found (the caller logs which host)
    replaced,         // a new request for the module takes the place of an unanswered one
    cancelled,        // the loop ends while the host's address is still looked up
    shutdown,         // the engine stops: the unlink sent
};
// Ends the link: its log line, the unlink datagram where the reason sends one, the
// announcement, the event, the record freed and the change shown. Nothing for a free
// record. by: who asked for an unlink (unlinked only).
void link_end(link_record &r, link_end_reason why, const link_asker &by = {});

// A link request that was not taken: its "refused" event.
void link_refused(char module, const char *call, char to_module, const char *reason, const link_asker &by);

// Announces the link's state on its module with file: "LINKED <remote> <module>".
void announce_linked(const link_record &r, announce_file file = announce_file::linked);
