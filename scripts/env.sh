# Source this to work in the project's environment against the in-place build: . scripts/env.sh
# It puts the virtual environment .venv (made by scripts/install-deps.sh) first on PATH, so that
# python3, pip, pytest, cmake and ninja are the environment's, and points PYTHONPATH at the
# in-place modules under src/ and platform/.
_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ -x "$_root/.venv/bin/python" ]; then
  export VIRTUAL_ENV="$_root/.venv"
  case "$PATH:" in
    "$VIRTUAL_ENV/bin:"*) ;;
    *) export PATH="$VIRTUAL_ENV/bin:$PATH" ;;
  esac
  unset PYTHONHOME
  hash -r
else
  echo "scripts/env.sh: $_root/.venv does not exist yet; run bash scripts/install-deps.sh" >&2
fi
export PYTHONPATH="$_root/src:$_root/platform${PYTHONPATH:+:$PYTHONPATH}"
unset _root
