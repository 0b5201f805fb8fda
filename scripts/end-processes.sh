# Sourced by scripts/demo: ends the background jobs a script started, in bounded time.
#
#   end_processes SECONDS PID...
#
# Sends TERM to each, gives them SECONDS to go, then KILLs whatever is left (a program that hangs
# on its way out, as ffplay sometimes does) and reaps them all: it never waits much longer than
# SECONDS. An INT or TERM meanwhile (a second Ctrl-C) kills what is left at once. The PIDs must
# be background jobs of the calling shell; only those still running are signalled, so a number
# the system has handed to another process since is left alone.

# running_jobs PID...: those of the PIDs that are running jobs of this shell, one a line.
running_jobs() {
  local running pid
  running=" $(jobs -rp | tr '\n' ' ') "
  for pid in "$@"; do
    if [[ "$running" == *" $pid "* ]]; then echo "$pid"; fi
  done
}

end_processes() {
  local grace="$1"
  shift
  [ $# -gt 0 ] || return 0
  local pid ticks=0 hurry=0 left=()
  trap 'hurry=1' INT TERM
  mapfile -t left < <(running_jobs "$@")
  for pid in "${left[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  while [ ${#left[@]} -gt 0 ] && [ "$hurry" = 0 ] && [ "$ticks" -lt $((grace * 10)) ]; do
    sleep 0.1 || true
    ticks=$((ticks + 1))
    mapfile -t left < <(running_jobs "${left[@]}")
  done
  mapfile -t left < <(running_jobs "${left[@]}")
  for pid in "${left[@]}"; do
    echo "process $pid still running after TERM: killed" >&2
    kill -KILL "$pid" 2>/dev/null || true
  done
  trap - INT TERM
  wait "$@" 2>/dev/null || true
}
