#!/usr/bin/env bash
# Installs what is missing, builds the release binary, then runs `verdaquin run` with the given
# flags (for example: scripts/run.sh --listen 127.0.0.1:8743).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target verdaquin
# The other commands (verdaquin env, exec, status, doctor, ...) are run by name from any shell.
mkdir -p "$HOME/.local/bin"
ln -sf "$PWD/build/release/extension/verdaquin" "$HOME/.local/bin/verdaquin"
case ":$PATH:" in
*":$HOME/.local/bin:"*) ;;
*) echo "run: add ~/.local/bin to PATH for the verdaquin commands: export PATH=\"\$HOME/.local/bin:\$PATH\"" ;;
esac
exec build/release/extension/verdaquin run "$@"
