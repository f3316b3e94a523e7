// In-process micro-benchmarks of the relay's per-frame work (Google Benchmark).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "core/frames.h"
#include "core/peer.h"
#include "links/dongles.h"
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

// Finding the sender among 100 dongle users, as every XRF or REF datagram does.
void BM_SenderLookup(benchmark::State &st) {
    engine_fresh();
    for (int i = 0; i < 100; ++i) {
        char ip[16];
        std::snprintf(ip, sizeof ip, "127.0.1.%d", 1 + i);
        peer_addr at;
        peer_parse(ip, 40000, at);
        auto in = std::make_unique<inbound>();
        std::memcpy(in->call, "K1AA    ", 9);
        in->client = 'x';
        in->addr = at;
        L().inbound_list.emplace(host_of(at), std::move(in));
    }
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

}  // namespace

BENCHMARK_MAIN();
