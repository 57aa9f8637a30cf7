#!/usr/bin/env bash
# Starts or stops the servers the test suites talk to, all on loopback and on ports of their own.
#   scripts/servers.sh start [name ...]   (default: every scripts/servers/*.sh)
#   scripts/servers.sh stop  [name ...]
#   scripts/servers.sh env                prints the export lines of the started servers
#   scripts/servers.sh rundir             prints the folder that holds the servers' state
# Each scripts/servers/NAME.sh defines NAME_start, NAME_stop and NAME_logs (where to look when it does not
# come up). A start writes the variables the tests read into $RUN_DIR/NAME.env; a stop ends the server by
# the pid its start recorded.
#
# The servers' state (passwd files, maildirs, certificates) lies in $PENDRIX_RUN_DIR, by default in a
# folder of this checkout's own under /var/tmp: the servers' users (dovecot, mail) must reach it, and a
# checkout in a home folder of mode 0700 is out of their reach.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
export ROOT
default_run_dir() {
  echo "/var/tmp/pendrix-run-$(printf '%s' "$ROOT" | sha256sum | cut -c1-12)"
}
export RUN_DIR=${PENDRIX_RUN_DIR:-$(default_run_dir)}

cmd=${1:-}
if [ "$cmd" = rundir ]; then
  echo "$RUN_DIR"
  exit 0
fi
# Starting and stopping need root; env and rundir do not.
if [ "$cmd" = start ] || [ "$cmd" = stop ]; then
  # shellcheck source=needroot.sh
  source "$ROOT/scripts/needroot.sh"
fi
if [ ! -e "$RUN_DIR" ]; then
  install -d -m 0755 "$RUN_DIR"
fi
# A folder under a shared /var/tmp must be ours, not a link another user left there.
if [ -L "$RUN_DIR" ] || [ "$(stat -c %u "$RUN_DIR")" != "$(id -u)" ]; then
  echo "servers: $RUN_DIR is a link or belongs to another user; set PENDRIX_RUN_DIR to a folder of yours" >&2
  exit 1
fi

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
# unreachable_for USER PATH: prints the first folder on the way to PATH that USER cannot search (or
# PATH itself when USER cannot read it); prints nothing when USER reaches it.
unreachable_for() {
  local user=$1 path=$2 d="" part parts
  IFS=/ read -r -a parts <<<"${path#/}"
  for part in "${parts[@]}"; do
    d="$d/$part"
    if [ "$d" != "$path" ] && ! runuser -u "$user" -- test -x "$d" 2>/dev/null; then
      echo "$d"
      return 0
    fi
  done
  if ! runuser -u "$user" -- test -r "$path" 2>/dev/null; then echo "$path"; fi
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
export -f wait_for stop_pid unreachable_for

for n in "${names[@]}"; do
  # shellcheck source=/dev/null
  source "$ROOT/scripts/servers/$n.sh"
done

case "$cmd" in
  start)
    for n in "${names[@]}"; do
      echo "servers: starting $n"
      if ! "${n}_start"; then
        # Only the logs it wrote: a start that stopped before its server ran has none.
        logs=""
        for f in $("${n}_logs"); do if [ -e "$f" ]; then logs+=" $f"; fi; done
        echo "servers: $n did not start (see above)${logs:+; its log:$logs}" >&2
        exit 1
      fi
    done ;;
  stop)
    for n in "${names[@]}"; do "${n}_stop" || true; rm -f "$RUN_DIR/$n.env"; done ;;
  env)
    for n in "${names[@]}"; do [ -f "$RUN_DIR/$n.env" ] && sed 's/^/export /' "$RUN_DIR/$n.env"; done; true ;;
  *) echo "usage: $0 start|stop|env [name ...]" >&2; exit 2 ;;
esac
