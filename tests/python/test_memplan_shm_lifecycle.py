"""The market-data shared-memory allocator's names across process lifetimes, and fork isolation."""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

import _memplan_probe as probe
from varnel.base import c_memplan  # noqa: F401  (creates this process's allocator)

HERE = os.path.dirname(os.path.abspath(__file__))


def names_of(pid):
    """/dev/shm entries of the market-data allocator that carry `pid`."""
    tag = "%x" % pid
    out = []
    for entry in os.listdir("/dev/shm"):
        bare = entry[4:] if entry.startswith("sem.") else entry
        if not bare.startswith("c_md_shm_"):
            continue
        parts = bare[len("c_md_shm_"):].split("_")
        if len(parts) >= 2 and parts[1] == tag:
            out.append(entry)
    return sorted(out)


def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join([HERE] + sys.path))


def run(code):
    """Runs `code` in a fresh interpreter with the in-place build; returns the completed process."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=child_env(), timeout=60)


def start(code):
    """Starts `code` in a fresh interpreter with the in-place build, its standard streams piped."""
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env())


ALLOCATE = """
    import os, sys
    import _memplan_probe as p
    from varnel.base import c_memplan
    blocks = [p.alloc("MD_DEFAULT_ALLOCATOR", n) for n in (100, 70000)]
    print(os.getpid(), flush=True)
"""


def test_own_names_exist_while_alive():
    probe.alloc("MD_DEFAULT_ALLOCATOR", 64)
    mine = names_of(os.getpid())
    assert "c_md_shm_ac_%x" % os.getpid() in mine
    assert "sem.c_md_shm_mtx_%x" % os.getpid() in mine
    assert any("_pg_" in n for n in mine)


def test_normal_exit_removes_every_name():
    done = run(ALLOCATE)
    assert done.returncode == 0, done.stderr
    pid = int(done.stdout.split()[0])
    assert names_of(pid) == []


def test_names_of_a_killed_process_are_swept_by_the_next_import():
    # Any process of this user that starts the allocator sweeps, so another one starting at the same
    # moment may remove the names before the next import here does: what must hold is that they
    # exist while their process lives and are gone once the next import has run, whoever swept them.
    child = start(ALLOCATE + "    sys.stdin.readline()\n")
    try:
        pid = int(child.stdout.readline())
        held = names_of(pid)  # its process is alive: no sweep may take them
    finally:
        child.kill()
        child.communicate(timeout=60)
    assert child.returncode == -signal.SIGKILL
    assert len(held) == 4, held  # control, mutex and two pages, which SIGKILL leaves behind
    nxt = run(ALLOCATE)
    assert nxt.returncode == 0, nxt.stderr
    assert names_of(pid) == []
    # What this import swept of them (all, unless another process came first) it reported so.
    shown = ["/" + (entry[4:] if entry.startswith("sem.") else entry) for entry in held]
    expected = {"[AP] [STALE_SHM] close dangling mapping %s (pid %d, dead)" % (name, pid) for name in shown}
    assert {line for line in nxt.stderr.splitlines() if "(pid %d," % pid in line} <= expected
    assert names_of(int(nxt.stdout.split()[0])) == []


@pytest.mark.parametrize("end, returncode", [("ctrl-c", -signal.SIGINT), ("uncaught exception", 1)])
def test_names_go_when_the_interpreter_ends_abnormally(end, returncode):
    # Pages come from two copies of the allocator code: the probe's and c_quotecore's (records).
    # The interpreter makes SIGINT raise KeyboardInterrupt only when SIGINT was not ignored at its
    # start, and a shell without job control starts background commands with it ignored (a test run
    # so started passes that on to this child): the child sets what a terminal's Ctrl-C finds.
    # Closing the child's stdin right after the signal is what makes the Ctrl-C case certain: a
    # signal handled just before readline() blocks raises only once the read returns, which the end
    # of input makes it do (and the interrupt is raised before the next line runs).
    code = ALLOCATE + """
    import signal
    from varnel.base.c_quotecore import c_transaction
    trades = [c_transaction.TransactionData(ticker="T%d" % i, timestamp=1.0, price=1, volume=1, side=10)
              for i in range(20000)]
    signal.signal(signal.SIGINT, signal.default_int_handler)
    print("ready", flush=True)
    sys.stdin.readline()
    raise RuntimeError("stopped by an uncaught exception")
"""
    child = start(code)
    try:
        pid = int(child.stdout.readline())
        assert child.stdout.readline() == "ready\n"
        held = names_of(pid)
        assert {"c_md_shm_ac_%x" % pid, "sem.c_md_shm_mtx_%x" % pid} <= set(held)
        assert sum("_pg_" in n for n in held) >= 3
        if end == "ctrl-c":
            child.send_signal(signal.SIGINT)
            _, err = child.communicate(timeout=60)
            assert "KeyboardInterrupt" in err
        else:
            _, err = child.communicate("go\n", timeout=60)
            assert "RuntimeError: stopped by an uncaught exception" in err
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == returncode, err
    assert names_of(pid) == []


def test_import_fails_cleanly_when_the_control_name_is_taken():
    done = run("""
        import os
        from multiprocessing import shared_memory
        held = shared_memory.SharedMemory(name="c_md_shm_ac_%x" % os.getpid(), create=True, size=4096)
        try:
            for attempt in range(2):
                try:
                    import varnel.base.c_memplan
                except OSError as e:
                    print(type(e).__name__, e)
                else:
                    print("imported")
        finally:
            held.close()
            held.unlink()
        print(os.getpid())
    """)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[:2] == ["OSError Initialize MD SHM allocator failed (prefix='c_md_shm')"] * 2
    assert names_of(int(lines[-1])) == []


def test_fork_gives_parent_and_child_their_own_records_and_free_lists():
    for name in ("MD_DEFAULT_ALLOCATOR", "MD_HEAP_ALLOCATOR"):
        rec = probe.alloc(name, 200)
        spare = probe.alloc(name, 200)
        probe.poke(rec, 1)
        to_child_r, to_child_w = os.pipe()
        to_parent_r, to_parent_w = os.pipe()
        pid = os.fork()
        if pid == 0:  # child: report problems through the exit code, never return into pytest
            bad = 0
            try:
                bad |= (probe.peek(rec) != 1) * 1
                os.read(to_child_r, 1)
                bad |= (probe.peek(rec) != 1) * 2  # the parent's write after the fork
                probe.poke(rec, 3)
                probe.free(spare)
                bad |= (probe.alloc(name, 200) != spare) * 4  # own free list
                probe.alloc(name, 1 << 21)  # a new page in the child
                os.write(to_parent_w, b"x")
            finally:
                os._exit(bad)
        probe.poke(rec, 2)
        os.write(to_child_w, b"w")
        os.read(to_parent_r, 1)
        _, status = os.waitpid(pid, 0)
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, (name, os.WEXITSTATUS(status))
        assert probe.peek(rec) == 2
        assert probe.block_source(spare)  # still live here: the child's free did not reach us
        fresh = probe.alloc(name, 200)
        assert fresh not in (rec, spare)
        assert names_of(pid) == []
        for b in (fresh, spare, rec):
            probe.free(b)
        for fd in (to_child_r, to_child_w, to_parent_r, to_parent_w):
            os.close(fd)
