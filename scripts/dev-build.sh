#!/usr/bin/env bash
# Configure and build everything in place (modules land beside their Python packages under
# src/ and platform/), with the native tests. Usage: scripts/dev-build.sh [build-dir] [extra cmake args]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/dev}
shift || true
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVARNEL_INPLACE=ON -DVARNEL_TESTS=ON -DVARNEL_BENCH=ON "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
