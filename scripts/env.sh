# Source this to run Python against the in-place build: . scripts/env.sh
_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export PYTHONPATH="$_root/src:$_root/platform${PYTHONPATH:+:$PYTHONPATH}"
unset _root
