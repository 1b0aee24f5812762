#!/usr/bin/env bash
# The main job: installs varnel with pip (building it) and runs the sample on data it makes itself.
set -euo pipefail
export PIP_ROOT_USER_ACTION=ignore
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
python3 -m pip install -q --disable-pip-version-check --no-build-isolation .
cd examples
env -u PYTHONPATH python3 session_sample.py
echo
env -u PYTHONPATH python3 records_sample.py
echo
env -u PYTHONPATH python3 backtest_sample.py
