"""Running code in a fresh sub-interpreter with whichever module the interpreter has for it."""
try:
    import _interpreters as _interp  # 3.13 and later
except ImportError:
    import _xxsubinterpreters as _interp  # 3.11 and 3.12


def run_in_subinterpreter(code, isolated=False):
    """Runs `code` in a new sub-interpreter; the text of the exception it ended with, or None.

    A shared-GIL (legacy) sub-interpreter lets every extension module's own start-up decide; an
    isolated one (its own GIL from 3.12 on) is refused by the interpreter itself for modules that
    do not declare support for it.
    """
    if hasattr(_interp, "new_config"):
        interp = _interp.create("isolated" if isolated else "legacy")
    else:
        interp = _interp.create(isolated=isolated)
    run = getattr(_interp, "run_string", None) or _interp.exec
    try:
        try:
            failure = run(interp, code)
        except getattr(_interp, "RunFailedError", ()) as e:  # before 3.13 failures are raised
            return str(e)
        if failure is None:  # later ones are returned as a summary
            return None
        return getattr(failure, "formatted", None) or str(failure)
    finally:
        _interp.destroy(interp)
