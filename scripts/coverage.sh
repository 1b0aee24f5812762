#!/usr/bin/env bash
# Line coverage of the native code by the project's own suites: builds everything with gcc's
# --coverage (no optimisation, so lines map one to one) in a private copy of the tree, runs ctest
# and pytest there, and reports with gcovr, which it installs into .venv when missing (it is a
# measuring tool, not a dependency of the build or the tests). Not part of scripts/test.sh.
# Reports: build/coverage-tree/build/coverage/coverage.{txt,json}; the summary is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
tree="$(pwd -P)/build/coverage-tree"
bash scripts/private-tree.sh "$tree"
cd "$tree"
dir=build/coverage
bash scripts/dev-build.sh "$dir" -DCMAKE_BUILD_TYPE=Debug -DVARNEL_BENCH=OFF \
  -DCMAKE_C_FLAGS="--coverage -fprofile-update=atomic" -DCMAKE_CXX_FLAGS="--coverage -fprofile-update=atomic"
. scripts/env.sh
find "$dir" -name '*.gcda' -delete  # counts of this run only
# Failures are reported but do not stop the measurement: what ran still counts.
ctest --test-dir "$dir" -j"$(nproc)" | tail -n 3 || true
python3 -m pytest tests/python -q -p no:cacheprovider | tail -n 3 || true
command -v gcovr >/dev/null || python3 -m pip install -q --disable-pip-version-check gcovr
# The project's own code: modules, native libraries and the stand-ins (not the tests and probes).
gcovr -r . --object-directory "$dir" --exclude-directories "$dir/CMakeFiles" --filter 'src/' --filter 'platform/' \
  -j"$(nproc)" --txt "$dir/coverage.txt" --json "$dir/coverage.json" --print-summary
