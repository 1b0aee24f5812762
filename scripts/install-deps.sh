#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian machine: the Debian packages (apt-get,
# as root), then the project's virtual environment `.venv` inside the checkout with the Python
# packages of scripts/requirements.txt. Nothing goes into the system interpreter. Quiet and quick
# when everything is already there.
#
# The environment is made from $VARNEL_PYTHON when set, else from `python3` on PATH (Debian's, a
# self-built or a pyenv interpreter; 3.11 or later).
set -euo pipefail
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
cd "$(dirname "$0")/.."
venv="$PWD/.venv"
requirements="$PWD/scripts/requirements.txt"

apt_install() {
  [ $# -gt 0 ] || return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing Debian packages (install them as root): $*" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "$@" </dev/null >/dev/null
}

need=()
for pkg in g++ pkg-config libxxhash-dev libgtest-dev libbenchmark-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
apt_install "${need[@]}"

if ! "$venv/bin/python" -c '' >/dev/null 2>&1; then
  py=${VARNEL_PYTHON:-python3}
  command -v "$py" >/dev/null || apt_install python3
  # The real interpreter, also when `python3` is a pyenv shim or another environment's.
  base=$("$py" -c 'import sys; print(getattr(sys, "_base_executable", "") or sys.executable)')
  # What the environment and the build need from it: venv with ensurepip, and Python.h. Debian
  # ships both apart from its interpreter; other interpreters carry them.
  missing=$("$base" - <<'PY'
import importlib.util, os, sysconfig
out = []
if not (importlib.util.find_spec("venv") and importlib.util.find_spec("ensurepip")):
    out.append("venv")
if not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")):
    out.append("dev")
print(" ".join(out))
PY
)
  if [ -n "$missing" ]; then
    if dpkg -S "$(readlink -f "$base")" >/dev/null 2>&1; then
      ver=$("$base" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
      apt_install $(for part in $missing; do echo "python$ver-$part"; done)
    else
      echo "install-deps: $base lacks: $missing (not a Debian interpreter: rebuild or reinstall it with them)" >&2
      exit 1
    fi
  fi
  rm -rf "$venv"
  "$base" -m venv "$venv"
  rm -f "$venv/.requirements"
fi

# pip runs only when the list changed since the last install into this environment.
if ! cmp -s "$requirements" "$venv/.requirements"; then
  "$venv/bin/python" -m pip install -q -r "$requirements"
  cp "$requirements" "$venv/.requirements"
fi
