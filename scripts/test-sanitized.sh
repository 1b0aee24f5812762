#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in a private copy of the
# tree (so the in-place modules of the normal build stay usable) and runs the native and Python
# suites under them. Part of scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
tree="$(pwd -P)/build/sanitized-tree"
bash scripts/private-tree.sh "$tree"
cd "$tree"
bash scripts/dev-build.sh build/asan -DVARNEL_SANITIZE=ON
ASAN_OPTIONS=allocator_may_return_null=1 ctest --test-dir build/asan --output-on-failure -j"$(nproc)"
. scripts/env.sh
preload="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
# Leak checking is off for the interpreter (it keeps much alive at exit by design). The calloc-shim
# test preloads a library of its own, which cannot come before the sanitizer runtime.
bash scripts/check-shm.sh env LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1 \
  python3 -m pytest tests/python -q -p no:cacheprovider \
  --deselect tests/python/test_exchange_profile.py::test_listener_node_allocation_failure_is_a_memory_error
