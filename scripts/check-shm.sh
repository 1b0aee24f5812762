#!/usr/bin/env bash
# Runs a command and fails if it leaves new names in /dev/shm (shared-memory segments, pages and
# semaphores that a process should have removed when it exited).
set -uo pipefail
before=$(ls -1 /dev/shm 2>/dev/null | sort)
"$@"
rc=$?
after=$(ls -1 /dev/shm 2>/dev/null | sort)
left=$(comm -13 <(echo "$before") <(echo "$after"))
if [ -n "$left" ]; then
  echo "names left behind in /dev/shm:" >&2
  echo "$left" >&2
  [ $rc -eq 0 ] && rc=1
fi
exit $rc
