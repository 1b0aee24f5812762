"""Runs a command and fails if processes it started left names in /dev/shm when they ended.

Usage: python3 scripts/shm_leaks.py COMMAND [ARGS...]   (through scripts/check-shm.sh)

A name counts as left behind when it appeared while the command ran, belongs to this user, is of the
allocator's form ("..._ac_<pid>", "sem...._mtx_<pid>", "..._pg_<pid>_...", pid in hexadecimal),
still exists at the end, and its pid is that of a process of the command (the command or any
process it started, seen while the command ran: its descendants, and the processes that inherited
the run's tag in their environment) that is gone by now. Names of other programs using
the package meanwhile (another test run, a benchmark, a shared CI runner) are theirs to remove,
whether those programs are alive or not; names of our own processes that are still alive are not
leaks either.
"""
import os
import re
import subprocess
import sys
import time

SHM = "/dev/shm"
NAME = re.compile(r"_(?:ac|mtx|pg)_([0-9a-f]+)(?:_[0-9a-f_]*)?$")
POLL_SECONDS = 0.02  # far below the start-up of an interpreter that could make such names


def own_names():
    uid = os.getuid()
    names = set()
    for entry in os.scandir(SHM):
        try:
            if entry.stat(follow_symlinks=False).st_uid == uid:
                names.add(entry.name)
        except FileNotFoundError:
            pass
    return names


def stat_fields(pid):
    """(parent pid, start time) of a live process, or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()  # the command name may hold spaces and brackets
    return int(fields[1]), fields[19]


def carries(pid, tag):
    """Whether the process started with `tag` in its environment."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return tag in f.read().split(b"\0")
    except OSError:
        return False


class Descendants:
    """Every process seen in the tree below one root, including those whose parents died first, and
    those that carry the run's tag in their environment (a process whose parent ended before it was
    seen hangs under init or a subreaper)."""

    def __init__(self, root, tag):
        self.tag = tag
        self.ours = {root}
        self.seen = {}  # pid -> start time of the process it was classified as
        fields = stat_fields(root)
        if fields:
            self.seen[root] = fields[1]

    def scan(self):
        pending = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            pid = int(entry)
            fields = stat_fields(pid)
            if fields is None or self.seen.get(pid) == fields[1]:
                continue  # gone, or already classified
            pending[pid] = fields
        changed = True
        while changed:  # a child may be listed before its new parent
            changed = False
            for pid, (ppid, start) in list(pending.items()):
                if ppid in self.ours or carries(pid, self.tag):
                    self.ours.add(pid)
                    self.seen[pid] = start
                    del pending[pid]
                    changed = True
        for pid, (_, start) in pending.items():
            self.seen[pid] = start
            self.ours.discard(pid)  # a reused pid is no longer ours


def main(argv):
    if not argv:
        sys.exit(__doc__)
    before = own_names()
    tag = f"VARNEL_SHM_RUN={os.getpid()}-{os.urandom(8).hex()}"
    name, _, value = tag.partition("=")
    child = subprocess.Popen(argv, env={**os.environ, name: value})
    tree = Descendants(child.pid, tag.encode())
    while child.poll() is None:
        tree.scan()
        time.sleep(POLL_SECONDS)
    rc = child.returncode
    leaks = []
    for name in sorted(own_names() - before):
        m = NAME.search(name)
        if not m:
            continue
        pid = int(m.group(1), 16)
        if pid in tree.ours and not os.path.exists(f"/proc/{pid}") and os.path.exists(os.path.join(SHM, name)):
            leaks.append(name)
    if leaks:
        print(f"names left behind in {SHM} by processes of this run that are gone:", *leaks, sep="\n", file=sys.stderr)
        rc = rc or 1
    return rc if rc >= 0 else 128 - rc


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
