#!/usr/bin/env bash
# Two run folders' test servers side by side, as two checkouts' test commands start them: each has its own
# Firebird (port, security database with its own SYSDBA password, lock folder, configuration, databases),
# dovecot, SMTP server and blob emulator. A stop of one leaves the other's serving and ends no server that
# it did not start, and nothing of the machine's Firebird is changed.
# Usage: ServersSideBySide_test.sh SOURCE_DIR. Exit 77: not root.
set -uo pipefail
SRC=$1
if [ "$(id -u)" != 0 ]; then
  echo "starting the test servers needs root: skipped"
  exit 77
fi

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A port base above this run's own whose hundred ports are all free (the suites' own servers, and whatever
# else this machine runs, keep theirs).
port_range_free() {
  local p
  for p in $(seq "$1" $(($1 + 99))); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then return 1; fi
  done
}
next_base=$((${PENDRIX_MAIL_PORT_BASE:-10100} + 200))

names=(firebird dovecot smtp)
if [ -x "$SRC/node_modules/.bin/azurite-blob" ]; then names+=(azurite); fi

WORK=$(mktemp -d /var/tmp/pendrix-side-by-side-XXXXXX)
chmod 0755 "$WORK"
declare -A BASE=()
servers() { # servers a|b ARGS...
  local which=$1
  shift
  env PENDRIX_RUN_DIR="$WORK/$which" PENDRIX_MAIL_PORT_BASE="${BASE[$which]:-0}" \
    bash "$SRC/scripts/servers.sh" "$@"
}
cleanup() {
  servers a stop >/dev/null 2>&1
  servers b stop >/dev/null 2>&1
  rm -rf "$WORK"
}
trap cleanup EXIT
value() { # value a|b VARIABLE: what the run folder's env said after its start
  sed -n "s/^export $2=//p" "$WORK/$1.exports"
}

# What runs before: the servers of the run folder this test runs with (the suites' own), a Firebird the
# machine's own files name, and the machine's Firebird files.
others=$(cat "$(bash "$SRC/scripts/servers.sh" rundir)"/*.pid /run/firebird3.0/*.pid 2>/dev/null | sort -u)
machine_state() {
  sha256sum /etc/firebird/3.0/* 2>/dev/null
  ls -A /run/firebird3.0 2>/dev/null
}
machine_before=$(machine_state)

# Each run folder starts on the next free base (another may take a port between the look and the start).
for w in a b; do
  started=""
  for _ in 1 2 3; do
    while [ "$next_base" -lt 60000 ] && ! port_range_free "$next_base"; do next_base=$((next_base + 200)); done
    BASE[$w]=$next_base
    next_base=$((next_base + 200))
    if servers "$w" start "${names[@]}"; then
      started=yes
      break
    fi
    servers "$w" stop >/dev/null 2>&1
  done
  if [ -z "$started" ]; then
    fail "run folder $w: the servers did not start"
    exit 1
  fi
  servers "$w" env >"$WORK/$w.exports"
done

# fb_login a|b PASSWORD: a SYSDBA login to the run folder's Firebird with that password.
fb_login() {
  ISC_USER=SYSDBA ISC_PASSWORD=$2 fbsvcmgr "127.0.0.1/$(value "$1" PENDRIX_FB_PORT):service_mgr" \
    info_server_version >/dev/null 2>&1
}
# fb_create a|b NAME: a database made and read through the run folder's Firebird in its data folder, in
# the character sets of the suites' databases.
fb_create() {
  local db out
  db="127.0.0.1/$(value "$1" PENDRIX_FB_PORT):$(value "$1" PENDRIX_FB_DATADIR)/$2.fdb"
  out=$(printf "CREATE DATABASE '%s' USER 'SYSDBA' PASSWORD '%s' DEFAULT CHARACTER SET WIN1252;\n%s\n" \
    "$db" "$(value "$1" PENDRIX_FB_PASSWORD)" "SELECT 'answered' FROM rdb\$database;" |
    (cd / && isql-fb -q -ch ISO8859_1) 2>&1)
  [[ $out == *answered* ]] || { echo "$out"; return 1; }
}
# greets PORT PREFIX [REQUEST]: a server on PORT answers (the request) with a line starting with PREFIX.
greets() {
  local line=""
  exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
  if [ -n "${3:-}" ]; then printf '%b' "$3" >&3; fi
  read -r -t 5 line <&3
  exec 3<&-
  [[ $line == "$2"* ]]
}
# serving a|b: every server of the run folder answers.
serving() {
  local w=$1 rc=0 endpoint
  fb_login "$w" "$(value "$w" PENDRIX_FB_PASSWORD)" || { echo "$w: Firebird refuses its own login"; rc=1; }
  greets "$(value "$w" PENDRIX_MAIL_POP3_PORT)" "+OK" || { echo "$w: POP3 does not greet"; rc=1; }
  greets "$(value "$w" PENDRIX_MAIL_IMAP_PORT)" "* OK" || { echo "$w: IMAP does not greet"; rc=1; }
  greets "$(value "$w" PENDRIX_MAIL_SMTP_PORT)" "220" || { echo "$w: SMTP does not greet"; rc=1; }
  endpoint=$(value "$w" PENDRIX_AZURE_ENDPOINT)
  if [ -n "$endpoint" ]; then
    endpoint=${endpoint#http://127.0.0.1:}
    greets "${endpoint%%/*}" "HTTP/" 'GET / HTTP/1.0\r\n\r\n' || { echo "$w: the blob emulator does not answer"; rc=1; }
  fi
  return $rc
}

# Each Firebird is an instance of its own: its own port and data folder in its run folder, and its own
# security database (the other's password does not log in).
[ "$(value a PENDRIX_FB_PORT)" != "$(value b PENDRIX_FB_PORT)" ] || fail "both Firebirds on one port"
for w in a b; do
  [ "$(value "$w" PENDRIX_FB_DATADIR)" = "$WORK/$w/firebird/data" ] ||
    fail "$w: its databases lie in $(value "$w" PENDRIX_FB_DATADIR)"
  serving "$w" || fail "$w: not every server answers after both started"
  fb_create "$w" "side-$w" || fail "$w: no database can be made in its data folder"
done
fb_login a "$(value b PENDRIX_FB_PASSWORD)" && fail "a's Firebird takes b's password"
fb_login b "$(value a PENDRIX_FB_PASSWORD)" && fail "b's Firebird takes a's password"

# A start of a run folder that already serves keeps its servers and its password.
servers a start firebird >/dev/null || fail "a: a second start failed"
[ "$(servers a env firebird)" = "$(grep PENDRIX_FB_ "$WORK/a.exports")" ] ||
  fail "a: a second start changed Firebird's variables"
serving b || fail "b: not every server answers after a's second start"

# a stops: its servers are gone, b's all answer, and so does every server that ran before.
a_pids=$(cat "$WORK"/a/*.pid 2>/dev/null)
a_fb_port=$(value a PENDRIX_FB_PORT)
servers a stop || fail "a: the stop failed"
for pid in $a_pids; do
  kill -0 "$pid" 2>/dev/null && fail "a: process $pid still runs after its stop"
done
if (exec 3<>"/dev/tcp/127.0.0.1/$a_fb_port") 2>/dev/null; then fail "a: its Firebird port still answers"; fi
[ -z "$(servers a env)" ] || fail "a: env still names servers after the stop"
serving b || fail "b: not every server answers after a's stop"
fb_create b "after-a-stopped" || fail "b: no database can be made after a's stop"
for pid in $others; do
  kill -0 "$pid" 2>/dev/null || fail "a server that ran before (pid $pid) was ended"
done

# A pid file of a that names a process a did not start (a pid taken over since) ends nothing.
for f in "$WORK"/b/*.pid; do cp "$f" "$WORK/a/"; done
servers a stop 2>/dev/null || fail "a: the stop with pid files of b's processes failed"
serving b || fail "b: not every server answers after a's stop with pid files of b's processes"

servers b stop || fail "b: the stop failed"
[ "$(machine_state)" = "$machine_before" ] || fail "the machine's Firebird files changed"

[ "$failures" -eq 0 ] && echo "all passed"
exit $((failures > 0))
