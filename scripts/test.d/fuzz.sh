#!/usr/bin/env bash
# Builds the configuration fuzzer with clang and libFuzzer and runs it for a bounded time
# from the seed corpus; a crash, a hang or a failed check fails the run.
#   scripts/test.d/fuzz.sh <repository root> [build | run]   both when neither is given
#   (MORVISH_FUZZ_SECONDS overrides the 60 s)
set -euo pipefail
root=${1:?repository root}
mode=${2:-all}
build="$root/build/fuzz"
seconds=${MORVISH_FUZZ_SECONDS:-60}

if [ "$mode" != run ]; then
    cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build"
fi
[ "$mode" != build ] || exit 0

# New inputs go to a scratch folder, so that the seeds in the repository stay as they are.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/artifacts"
cp "$root"/fuzz/corpus/* "$work/corpus/"

status=0
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "$build/config_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=4096 -dict="$root/fuzz/config.dict" -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    tail -n 60 "$work/log"
    mkdir -p "$build/artifacts"
    cp "$work"/artifacts/* "$build/artifacts/" 2>/dev/null || true
    echo "fuzz: config_fuzz failed (status $status); inputs kept in $build/artifacts" >&2
    exit 1
fi
grep -E '^stat::number_of_executed_units|^Done' "$work/log" || true
echo "fuzz: config_fuzz ran ${seconds} s without a fault"
