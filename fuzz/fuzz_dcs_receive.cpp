// SPDX-License-Identifier: GPL-2.0-or-later
// Sequences of datagrams into dcs_receive, against a fresh engine with a DCS link on module
// C beside the XRF and REF links and the dongle users.
#include "fuzz_engine.h"
#include "links/dcs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_fresh_engine();
    fuzz_link_dcs();
    fuzz_replay(target_socket::dcs, data, size);
    return 0;
}
