#!/usr/bin/env bash
# Copies the source tree into DEST (made if needed) for a build of its own that must not replace
# the in-place modules of the normal build: tracked files plus untracked, non-ignored ones, which is
# what the tree would build from. The copy uses this checkout's environment .venv.
# Usage: scripts/private-tree.sh DEST
set -euo pipefail
dest=$1
cd "$(dirname "$0")/.."
root=$(pwd -P)
mkdir -p "$dest"
if command -v git >/dev/null && [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$root" ]; then
  git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$dest"
else
  # No git metadata (an unpacked source archive): the tree less what builds and runs leave.
  tar -cf - --exclude=./build --exclude=./.venv --exclude=./.git --exclude='__pycache__' \
    --exclude='*.so' --exclude=./.pytest_cache --exclude=./.hypothesis --exclude=./dist . | tar -xf - -C "$dest"
fi
ln -sfn "$root/.venv" "$dest/.venv"
