#!/usr/bin/env bash
# Fails when a C or C++ file differs from the project's style (.clang-format), listing the files.
# To reformat: scripts/check-format.sh --fix. Uses the clang-format of .venv (version pinned in
# scripts/requirements.txt), so every machine formats alike.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh
mapfile -t files < <(git ls-files -- '*.c' '*.cpp' '*.h' 2>/dev/null ||
  find src platform tests bench -name '*.c' -o -name '*.cpp' -o -name '*.h')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
bad=()
for f in "${files[@]}"; do
  clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ ${#bad[@]} -gt 0 ]; then
  echo "check-format: these files differ from .clang-format (run bash scripts/check-format.sh --fix):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
