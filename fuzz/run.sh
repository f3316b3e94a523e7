#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs every fuzz target for SECONDS seconds (default 30) on its seed corpus.
# Usage: [FUZZ_JOBS=N] fuzz/run.sh BUILD_DIR [SECONDS] [TARGET...]   (N targets at a time)
# New inputs go to BUILD_DIR/fuzz-corpus/<target>; a crash leaves its input in
# BUILD_DIR/fuzz-crashes/ and makes the script fail.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build=$(cd "$1" && pwd)
seconds=${2:-30}
shift $(( $# >= 2 ? 2 : $# ))
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=(fuzz_xrf_receive fuzz_ref_receive fuzz_dcs_receive fuzz_rptr_receive fuzz_config fuzz_gwys fuzz_announce fuzz_g2sim_dvtool fuzz_dashboard_request
             fuzz_link_target fuzz_xrf_decode fuzz_ref_decode fuzz_dcs_decode fuzz_access_list fuzz_sequences
             fuzz_voice_phrase)
fi
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p "$build/fuzz-crashes"
# FUZZ_JOBS targets at a time (default 1); each reports when it ends.
jobs=${FUZZ_JOBS:-1}
run_one() {
    local t=$1 work="$build/fuzz-corpus/$1"
    mkdir -p "$work"
    if ! "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
            -artifact_prefix="$build/fuzz-crashes/$t-" "$work" "$here/corpus/$t" > "$build/fuzz-$t.log" 2>&1; then
        echo "== $t (${seconds} s) FAILED; its log:"
        tail -n 60 "$build/fuzz-$t.log"
        return 1
    fi
    echo "== $t: ${seconds} s"
    grep -E "^stat::(number_of_executed_units|peak_rss_mb)|cov: " "$build/fuzz-$t.log" | tail -n 3
}
status=0
running=0
for t in "${targets[@]}"; do
    if [ "$running" -ge "$jobs" ]; then
        wait -n || status=1
        running=$((running - 1))
    fi
    run_one "$t" &
    running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
    wait -n || status=1
    running=$((running - 1))
done
exit $status
