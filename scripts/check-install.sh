#!/usr/bin/env bash
# Installs the package with pip into the project's environment .venv (as a user would), checks that
# the installed copy holds exactly the modules and libraries the build defines, and imports its
# modules from it.
set -euo pipefail
export PIP_ROOT_USER_ACTION=ignore
cd "$(dirname "$0")/.."
. scripts/env.sh
# The wheel's build tree holds the list of what the build installs (varnel-installed.txt, written by
# its configure: every varnel_python_module and varnel_shared_library).
manifest="$(bash scripts/install-package.sh)/varnel-installed.txt"
cd /tmp
env -u PYTHONPATH python3 - "$manifest" <<'PY'
import importlib, os, pkgutil, sys
import varnel, mintrel, dorvik

packages = (varnel, mintrel, dorvik)
root = os.path.dirname(varnel.__path__[0])
with open(sys.argv[1]) as f:
    expected = {line.strip() for line in f if line.strip()}
installed = {os.path.relpath(os.path.join(d, name), root)
             for pkg in packages for d, _, files in os.walk(pkg.__path__[0]) for name in files if name.endswith(".so")}
missing, unknown = sorted(expected - installed), sorted(installed - expected)
if missing or unknown:
    raise SystemExit("installed package differs from the build's list:\n"
                     + "".join(f"  missing: {name}\n" for name in missing)
                     + "".join(f"  not built by the package: {name}\n" for name in unknown))
print(f"installed package holds the build's {len(expected)} modules and libraries")
# plain shared libraries shipped beside the modules (lib*.so) are not modules
mods = [m.name for pkg in packages
        for m in pkgutil.walk_packages(pkg.__path__, pkg.__name__ + ".")
        if not m.name.rsplit(".", 1)[-1].startswith("lib")]
for name in mods:
    importlib.import_module(name)
print(f"installed package imports: {len(mods)} modules")
# The installed packages hold only what runs: Python files, modules and shared libraries.
extra = [os.path.join(d, f) for pkg in packages for d, _, files in os.walk(pkg.__path__[0])
         for f in files if not f.endswith((".py", ".pyc", ".so"))]
if extra:
    raise SystemExit("installed files that nothing runs:\n" + "\n".join(sorted(extra)))
PY
