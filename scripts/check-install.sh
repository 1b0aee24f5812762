#!/usr/bin/env bash
# Installs the package with pip into the project's environment .venv (as a user would) and imports
# its modules from the installed copy.
set -euo pipefail
export PIP_ROOT_USER_ACTION=ignore
cd "$(dirname "$0")/.."
. scripts/env.sh
python3 -m pip install -q --disable-pip-version-check --no-build-isolation .
cd /tmp
env -u PYTHONPATH python3 - <<'PY'
import importlib, pkgutil, varnel
# plain shared libraries shipped beside the modules (lib*.so) are not modules
mods = [m.name for m in pkgutil.walk_packages(varnel.__path__, "varnel.")
        if not m.name.rsplit(".", 1)[-1].startswith("lib")]
for name in mods:
    importlib.import_module(name)
print(f"installed package imports: {len(mods)} modules")
# The installed packages hold only what runs: Python files, modules and shared libraries.
import mintrel, os
extra = [os.path.join(d, f) for pkg in (varnel, mintrel) for d, _, files in os.walk(pkg.__path__[0])
         for f in files if not f.endswith((".py", ".pyc", ".so"))]
if extra:
    raise SystemExit("installed files that nothing runs:\n" + "\n".join(sorted(extra)))
PY
