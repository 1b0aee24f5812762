#!/usr/bin/env bash
# The main job: installs varnel with pip into the project's environment .venv (building it) and
# runs the samples, on data they make themselves, from the installed copy.
set -euo pipefail
cd "$(dirname "$0")/.."
# The samples in the order they run; a new sample is one more line here.
samples=(
  session_sample.py
  records_sample.py
  backtest_sample.py
)
bash scripts/install-deps.sh
bash scripts/install-package.sh >/dev/null
. scripts/env.sh
cd examples
first=1
for sample in "${samples[@]}"; do
  [ $first -eq 1 ] || echo
  first=0
  env -u PYTHONPATH python3 "$sample"
done
