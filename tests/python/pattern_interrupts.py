"""Interrupts that arrive while a topic pattern part is matched: inside the interpreter's re module,
which pattern parts are searched with."""
import _thread
import re
import signal
import threading


class _SigintHandler:
    """The process's SIGINT handler as an attribute, so that monkeypatch puts back the one it found."""

    @property
    def handler(self):
        return signal.getsignal(signal.SIGINT)

    @handler.setter
    def handler(self, handler):
        signal.signal(signal.SIGINT, handler)


def interrupt_compile(monkeypatch, how, at=1):
    """Makes the `at`-th call of re.compile from now on raise `how` (an error class), or with "SIGINT"
    trip the interrupt signal, whose handler (Python's default one) then raises KeyboardInterrupt
    inside re. Returns the list of calls made."""
    compile_, calls = re.compile, []
    if how == "SIGINT":
        # A run started with SIGINT ignored (a background job of a shell) would never see the signal.
        monkeypatch.setattr(_SigintHandler(), "handler", signal.default_int_handler)

    def interrupting(*args, **kwargs):
        calls.append(args)
        if len(calls) == at:
            if how != "SIGINT":
                raise how()
            _thread.interrupt_main()
        return compile_(*args, **kwargs)

    monkeypatch.setattr(re, "compile", interrupting)
    return calls


def outcome(call, on_thread=False):
    """What call() returned or raised, on the caller's thread or with `on_thread` on a thread of its
    own, and the error that surfaced on the caller's thread at its next checks after it (None when
    none did)."""
    got = []

    def run():
        try:
            got.append(call())
        except BaseException as e:
            got.append(e)

    late = None
    try:
        if on_thread:
            thread = threading.Thread(target=run)
            thread.start()
            thread.join()
        else:
            run()
        for _ in range(1000):
            pass
    except BaseException as e:
        late = e
    return got[0], late
