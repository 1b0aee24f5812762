#!/usr/bin/env bash
# Installs what building and testing need on a fresh machine (Debian packages and pip packages).
# Quiet and quick when everything is already there.
set -euo pipefail
export PIP_ROOT_USER_ACTION=ignore
need=()
for pkg in g++ cmake ninja-build pkg-config libxxhash-dev libgtest-dev libbenchmark-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  if command -v cmake >/dev/null 2>&1; then
    # a cmake/ninja already on PATH (pip or image) is fine; do not pull Debian's over it
    need=("${need[@]/cmake/}"); need=("${need[@]/ninja-build/}")
  fi
  read -r -a need <<<"${need[*]}"
  if [ ${#need[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${need[@]}" >/dev/null
  fi
fi
python3 -m pip install -q --disable-pip-version-check -r "$(dirname "$0")/requirements.txt"
