#!/usr/bin/env bash
# Runs a command and fails if it leaves names in /dev/shm (shared-memory segments, pages and
# semaphores that a process should have removed when it exited).
#
# Only names that appeared while the command ran, belong to this user and carry the pid of a
# process that is gone by now count: the allocator's names end in "_ac_<pid>", "_mtx_<pid>" or
# "_pg_<pid>_..." (pid in hexadecimal). Names of processes still alive (another test run, a
# benchmark, any program using the package meanwhile) are theirs to remove.
set -uo pipefail
shm=/dev/shm
own_names() { find "$shm" -mindepth 1 -maxdepth 1 -user "$(id -u)" -printf '%f\n' 2>/dev/null | sort; }
before=$(own_names)
"$@"
rc=$?
leaks=()
while IFS= read -r name; do
  [ -n "$name" ] || continue
  [[ $name =~ _(ac|mtx|pg)_([0-9a-f]+)(_[0-9a-f_]*)?$ ]] || continue
  pid=$((16#${BASH_REMATCH[2]}))
  [ -d "/proc/$pid" ] && continue              # its process still runs
  [ -e "$shm/$name" ] && leaks+=("$name")      # (a process that just exited may have removed it)
done < <(comm -13 <(echo "$before") <(own_names))
if [ ${#leaks[@]} -gt 0 ]; then
  echo "names left behind in $shm by processes that are gone:" >&2
  printf '%s\n' "${leaks[@]}" >&2
  [ $rc -eq 0 ] && rc=1
fi
exit $rc
