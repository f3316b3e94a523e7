// SPDX-License-Identifier: GPL-2.0-or-later
// In-process micro-benchmarks of the relay's per-frame work (Google Benchmark).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "core/frames.h"
#include "core/peer.h"
#include "core/last_heard.h"
#include "links/dongles.h"
#include "reports/status_json.h"
#include "talvex.h"

namespace {

// A header from a linked reflector rewritten to name the local module, with its checksum.
void BM_HeaderRewrite(benchmark::State &st) {
    unsigned char h[DSVT_HEADER_LEN]{};
    std::memcpy(h, "DSVT", 4);
    std::memcpy(h + DSVT_MY, "K1ABC   ", 8);
    for (auto _ : st) {
        route_header(h, "N0CALL", 'B', true);
        benchmark::DoNotOptimize(h);
    }
}
BENCHMARK(BM_HeaderRewrite);

// 100 dongle users, each at an address of its own.
void hundred_users() {
    engine_fresh();
    for (int i = 0; i < 100; ++i) {
        char ip[16];
        std::snprintf(ip, sizeof ip, "127.0.1.%d", 1 + i);
        peer_addr at;
        peer_parse(ip, 40000, at);
        auto in = std::make_unique<dongle_user>();
        std::memcpy(in->call, "K1AA    ", 9);
        in->kind = dongle_kind::xrf;
        in->addr = at;
        L().dongle_users.emplace(host_of(at), std::move(in));
    }
}

// Finding the sender among 100 dongle users, as every XRF or REF datagram does.
void BM_SenderLookup(benchmark::State &st) {
    hundred_users();
    peer_addr from;
    peer_parse("127.0.1.77", 40000, from);
    for (auto _ : st) benchmark::DoNotOptimize(dongle_at(from));
}
BENCHMARK(BM_SenderLookup);

// A local gateway voice frame to DSVT, then REF-framed for a DONGLE-p user.
void BM_FrameConversion(benchmark::State &st) {
    unsigned char dstr[DSTR_VOICE_LEN]{};
    std::memcpy(dstr, "DSTR", 4);
    unsigned char dsvt[DSVT_VOICE_LEN], framed[REF_VOICE_LEN];
    for (auto _ : st) {
        benchmark::DoNotOptimize(dstr_to_dsvt(dstr, DSTR_VOICE_LEN, dsvt));
        benchmark::DoNotOptimize(ref_frame(dsvt, DSVT_VOICE_LEN, framed));
    }
}
BENCHMARK(BM_FrameConversion);

// The status document with 100 dongle users and a full last-heard table, as a change of
// status builds it for the file, the dashboard and an MQTT broker.
void BM_StatusDocument(benchmark::State &st) {
    hundred_users();
    for (int i = 0; i < 39; ++i) {
        char call[9];
        std::snprintf(call, sizeof call, "K1%03d   ", i);
        update_lh(call, "N0CALL B");
    }
    for (auto _ : st) benchmark::DoNotOptimize(status_json_text());
}
BENCHMARK(BM_StatusDocument);

}  // namespace

BENCHMARK_MAIN();
