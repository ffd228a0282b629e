#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan, through ccache) in build/fuzz and runs
# each for the given number of seconds (default 60), starting from its seed corpus in
# fuzz/corpus/<target>/. Fails when any target crashes, leaks, times out on an input or fails a
# property; the input that did it is kept as build/fuzz/artifacts/<target>-crash-... (replay it
# with build/fuzz/fuzz/fuzz-<target> FILE). New inputs found during the run go to a scratch
# corpus under build/fuzz/corpus, never into the repository.
# Usage: scripts/fuzz.sh [seconds] [target ...]     (targets without the "fuzz-" prefix)
set -euo pipefail
cd "$(dirname "$0")/.."
# ccache: paths inside the checkout are hashed relative to it, so a clone in another folder (CI's)
# reuses what an earlier build compiled.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
seconds="${1:-60}"
shift || true

command -v ccache >/dev/null || { echo "fuzz: ccache is missing (scripts/setup.sh installs it)" >&2; exit 1; }
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVERDAQUIN_TESTS=OFF -DVERDAQUIN_BENCHMARKS=OFF -DCMAKE_C_COMPILER_LAUNCHER=ccache \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build build/fuzz --target fuzzers -j2

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

mkdir -p build/fuzz/artifacts build/fuzz/logs
failed=()
for target in "${targets[@]}"; do
    binary="build/fuzz/fuzz/fuzz-$target"
    [ -x "$binary" ] || { echo "fuzz: no fuzzer for $target" >&2; exit 1; }
    scratch="build/fuzz/corpus/$target"
    mkdir -p "$scratch"
    log="build/fuzz/logs/$target.log"
    echo "== fuzzing $target for ${seconds}s"
    status=0
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        "$binary" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="build/fuzz/artifacts/$target-" "$scratch" "fuzz/corpus/$target" >"$log" 2>&1 ||
        status=$?
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    if [ "$status" -ne 0 ]; then
        echo "fuzz: $target FAILED (exit $status) after $runs runs; the end of its log:"
        tail -n 40 "$log"
        failed+=("$target")
    else
        echo "fuzz: $target: $runs runs, no crash or leak"
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz: failing targets: ${failed[*]}" >&2
    exit 1
fi
