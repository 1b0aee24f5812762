"""Scripts that leave a daemon thread inside a native call while the interpreter finalises.

A script ends with FINALISE_SLOWLY: the finalising interpreter then lets go of its lock for a while
(in a gc callback), so a daemon thread sleeping in a Python call-out wakes meanwhile and is ended
by the interpreter (before Python 3.14, by unwinding its stack). The script prints "exiting" last.
"""
import os
import subprocess
import sys

FINALISE_SLOWLY = """
import gc as _gc, sys as _sys, time as _time
def _slow(phase, info, _sleep=_time.sleep, _is_finalizing=_sys.is_finalizing):
    if _is_finalizing():
        _sleep(0.6)
_gc.callbacks.append(_slow)
print("exiting")
"""


def run_to_exit(script, *args):
    """Runs script + FINALISE_SLOWLY in a child interpreter; its CompletedProcess."""
    return subprocess.run([sys.executable, "-c", script + FINALISE_SLOWLY, *args], capture_output=True, text=True,
                          timeout=60, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
