#!/usr/bin/env bash
# Installs varnel with pip into the project's environment .venv (as a user would), building the wheel
# in one build tree per interpreter, build/wheel-<interpreter>, that the main job and the install
# check share: whichever runs second only rebuilds what changed. Prints that tree's path.
set -euo pipefail
export PIP_ROOT_USER_ACTION=ignore
cd "$(dirname "$0")/.."
. scripts/env.sh
build_dir="build/wheel-$(python3 -c 'import sys; print(sys.implementation.cache_tag)')"
# The long --config-settings (pip 22.1 and later), not its short -C, which pip gained only in 23.1:
# an environment made from Debian's python3 has pip 23.0.1.
python3 -m pip install -q --disable-pip-version-check --no-build-isolation --config-settings=build-dir="$build_dir" . >&2
echo "$PWD/$build_dir"
