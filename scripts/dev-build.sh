#!/usr/bin/env bash
# Configure and build everything in place (modules land beside their Python packages under
# src/ and platform/), with the native tests and benchmarks, for the interpreter of the project's
# environment .venv. Usage: scripts/dev-build.sh [build-dir] [extra cmake args]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/dev}
shift || true
[ -x .venv/bin/python ] || bash scripts/install-deps.sh
. scripts/env.sh
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$VIRTUAL_ENV/bin/python" \
  -DVARNEL_INPLACE=ON -DVARNEL_TESTS=ON -DVARNEL_BENCH=ON "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
