#!/usr/bin/env bash
# Starts or stops the servers the test suites talk to, all on loopback and on ports of their own.
#   scripts/servers.sh start [name ...]   (default: every scripts/servers/*.sh)
#   scripts/servers.sh stop  [name ...]
#   scripts/servers.sh env                prints the export lines of the started servers
# Each scripts/servers/NAME.sh defines NAME_start and NAME_stop. A start writes the variables the
# tests read into $RUN_DIR/NAME.env; a stop ends the server by the pid its start recorded.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
export ROOT
export RUN_DIR=${PENDRIX_RUN_DIR:-$ROOT/.run}
mkdir -p "$RUN_DIR"

cmd=${1:-}
shift || true
shopt -s nullglob
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in "$ROOT"/scripts/servers/*.sh; do names+=("$(basename "$f" .sh)"); done
fi

# Helpers for the server scripts.
wait_for() { # wait_for SECONDS command...
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    if [ $SECONDS -ge $deadline ]; then return 1; fi
    sleep 0.2
  done
}
stop_pid() { # stop_pid PIDFILE: TERM, wait up to 10 s, then KILL
  local pf=$1 pid
  [ -f "$pf" ] || return 0
  pid=$(cat "$pf")
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$pf"
}
export -f wait_for stop_pid

for n in "${names[@]}"; do
  # shellcheck source=/dev/null
  source "$ROOT/scripts/servers/$n.sh"
done

case "$cmd" in
  start)
    for n in "${names[@]}"; do
      echo "servers: starting $n"
      "${n}_start"
    done ;;
  stop)
    for n in "${names[@]}"; do "${n}_stop" || true; rm -f "$RUN_DIR/$n.env"; done ;;
  env)
    for n in "${names[@]}"; do [ -f "$RUN_DIR/$n.env" ] && sed 's/^/export /' "$RUN_DIR/$n.env"; done; true ;;
  *) echo "usage: $0 start|stop|env [name ...]" >&2; exit 2 ;;
esac
