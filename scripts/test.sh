#!/usr/bin/env bash
# Checks the C and C++ formatting, builds everything with the native tests and runs every test:
# native (ctest) and Python (pytest),
# then checks that the package installs with pip, holding every module and library the build
# defines, and imports from the installed copy, and runs both suites again under AddressSanitizer
# and UndefinedBehaviorSanitizer. Everything runs in the project's environment .venv; nothing is
# installed into the system interpreter. Each phase starts with a heading; the last line says that
# all passed (any failure stops the run before it).
set -euo pipefail
export PIP_ROOT_USER_ACTION=ignore
cd "$(dirname "$0")/.."
phase() { printf '\n==> %s\n' "$1"; }
phase "Set-up: Debian packages and .venv"
bash scripts/install-deps.sh
phase "Format check (clang-format)"
bash scripts/check-format.sh
phase "Build (build/test, with the native tests)"
bash scripts/dev-build.sh build/test
. scripts/env.sh
phase "Native tests (ctest)"
ctest --test-dir build/test --output-on-failure -j"$(nproc)"
phase "Python tests (pytest)"
bash scripts/check-shm.sh python3 -m pytest tests/python -q -p no:cacheprovider
phase "Install check (pip install into .venv, then import every module)"
bash scripts/check-install.sh
phase "Sanitized build and tests (AddressSanitizer and UndefinedBehaviorSanitizer)"
bash scripts/test-sanitized.sh
printf '\n==> All passed: format check, build, native tests, Python tests, install check, sanitized build and tests.\n'
