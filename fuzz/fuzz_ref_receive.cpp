// SPDX-License-Identifier: GPL-2.0-or-later
// Sequences of datagrams into ref_receive, against a fresh engine with links and dongle users.
#include "fuzz_engine.h"
#include "links/ref.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_fresh_engine();
    fuzz_replay(target_socket::ref, data, size);
    return 0;
}
