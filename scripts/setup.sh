#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need, when any is missing.
# Safe to run repeatedly: it does nothing when everything is present.
set -euo pipefail

packages=(
    build-essential cmake ninja-build ccache pkg-config
    clang libclang-rt-14-dev llvm
    libgtest-dev libgmock-dev libbenchmark-dev
    libboost1.81-dev libboost-url1.81-dev
    libssl-dev openssl curl
    node-llhttp nlohmann-json3-dev libspdlog-dev libcli11-dev
    python3 python3-httpx python3-requests python3-websockets python3-aiohttp python3-websocket nodejs
    golang-go
    nftables libnftables-dev iproute2
    procps strace
    libnetfilter-queue-dev iptables
    libnss3-tools chromium
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node and npm for the end-to-end tests' Node WebSocket client. Debian's packages when the
# commands are missing (a Node install from elsewhere brings its own npm).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    echo "setup: installing nodejs npm"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends nodejs npm
fi

# The Node packages those tests use (tests/node/package-lock.json), installed next to them.
node_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/node"
if [ ! -f "$node_dir/node_modules/.package-lock.json" ] || \
   [ "$node_dir/package-lock.json" -nt "$node_dir/node_modules/.package-lock.json" ]; then
    echo "setup: installing the Node test packages"
    npm ci --prefix "$node_dir" --no-audit --no-fund --loglevel=error
fi

# The Node releases the end-to-end tests run their clients on (tests/node/versions), kept in the
# build tree: npm packages of the official Linux builds, a few tens of MB each.
versions_dir="$(dirname "$node_dir")/../build/node-versions"
if [ ! -f "$versions_dir/node_modules/.package-lock.json" ] || \
   [ "$node_dir/versions/package-lock.json" -nt "$versions_dir/node_modules/.package-lock.json" ]; then
    echo "setup: installing the Node releases the tests use"
    mkdir -p "$versions_dir"
    cp "$node_dir/versions/package.json" "$node_dir/versions/package-lock.json" "$versions_dir/"
    npm ci --prefix "$versions_dir" --no-audit --no-fund --loglevel=error
fi
