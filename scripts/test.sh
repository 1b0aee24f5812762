#!/usr/bin/env bash
# Checks the C and C++ formatting, builds everything with the native tests and runs every test:
# native (ctest) and Python (pytest),
# then checks that the package installs with pip, holding every module and library the build
# defines, and imports from the installed copy, and runs both suites again under AddressSanitizer
# and UndefinedBehaviorSanitizer. Everything runs in the project's environment .venv; nothing is
# installed into the system interpreter.
set -euo pipefail
export PIP_ROOT_USER_ACTION=ignore
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/check-format.sh
bash scripts/dev-build.sh build/test
. scripts/env.sh
ctest --test-dir build/test --output-on-failure -j"$(nproc)"
bash scripts/check-shm.sh python3 -m pytest tests/python -q -p no:cacheprovider
bash scripts/check-install.sh
bash scripts/test-sanitized.sh
