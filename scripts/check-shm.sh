#!/usr/bin/env bash
# Runs a command and fails if processes it started left names in /dev/shm (shared-memory segments,
# pages and semaphores that a process should have removed when it ended). Names of other programs
# using the package meanwhile, alive or not, do not count: see scripts/shm_leaks.py.
exec python3 "$(dirname "$0")/shm_leaks.py" "$@"
