#!/usr/bin/env bash
# Installs what is missing, builds the release binary, then runs `verdaquin run` with the given
# flags (for example: scripts/run.sh --listen 127.0.0.1:8743).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target verdaquin
exec build/release/extension/verdaquin run "$@"
