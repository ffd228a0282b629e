#!/usr/bin/env bash
# Installs what is missing, builds the given presets (default: release) and runs the whole suite
# in each. Usage: scripts/test.sh [release|debug|asan ...]
set -euo pipefail
cd "$(dirname "$0")/.."
# ccache: paths inside the checkout are hashed relative to it, so a clone in another folder (CI's)
# reuses what an earlier build compiled.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(release)
scripts/setup.sh
for preset in "${presets[@]}"; do
    echo "== building and testing: $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset"
done
