#!/usr/bin/env bash
# The scripts that need root, run by a user who is not root (nobody, when the test runs as root): each
# stops at once with "run as root or with sudo", before it has changed anything; the commands that need no
# root still work. They run from a copy of scripts/ that the user can read, with their state in a folder of
# the test's own, so that nothing of the checkout or of the running servers is touched.
# Usage: NeedRoot_test.sh SOURCE_DIR. Exit 77: no other user to run as.
set -uo pipefail
SRC=$1

if [ "$(id -u)" = 0 ]; then
  command -v runuser >/dev/null 2>&1 || { echo "no runuser: skipped"; exit 77; }
  id nobody >/dev/null 2>&1 || { echo "no user nobody: skipped"; exit 77; }
  as_user() { runuser -u nobody -- "$@"; }
  USER_ID=$(id -u nobody)
else
  as_user() { "$@"; }
  USER_ID=$(id -u)
fi

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
chmod 0755 "$WORK"
mkdir -p "$WORK/checkout"
cp -r "$SRC/scripts" "$WORK/checkout/"
RUN_DIR=$WORK/run
install -d -m 0755 "$RUN_DIR"
chown "$USER_ID" "$RUN_DIR"
chmod -R a+rX "$WORK/checkout"
ENV=(env PENDRIX_RUN_DIR="$RUN_DIR" PENDRIX_MAIL_PORT_BASE=10850 DEMO_BUILD_DIR="$WORK/build" PATH="$PATH")

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Each script with its arguments, as the README and the test command call them.
cases=(
  "demo.sh"
  "setup.sh"
  "test.sh -L unit"
  "servers.sh start dovecot smtp"
  "servers.sh stop dovecot smtp"
)
for c in "${cases[@]}"; do
  read -r -a words <<<"$c"
  out=$(cd "$WORK" && as_user timeout 60 "${ENV[@]}" bash "$WORK/checkout/scripts/${words[0]}" "${words[@]:1}" 2>&1)
  rc=$?
  echo "== $c (exit $rc)"
  echo "$out"
  [ "$rc" -ne 0 ] || fail "$c: exit 0"
  [ "$out" = "${words[0]}: run as root or with sudo: sudo bash scripts/$c" ] ||
    fail "$c: not the one line \"run as root or with sudo\""
  case "$out" in *chown* | *"cannot reach"*) fail "$c: went on to the servers' files" ;; esac
  [ -z "$(ls -A "$RUN_DIR")" ] || fail "$c: wrote to the servers' state: $(ls -A "$RUN_DIR")"
  [ ! -e "$WORK/checkout/demo-data" ] && [ ! -e "$WORK/build" ] || fail "$c: laid out the demo or built"
done

# What needs no root works for the user.
out=$(as_user "${ENV[@]}" bash "$WORK/checkout/scripts/servers.sh" rundir 2>&1)
[ "$out" = "$RUN_DIR" ] || fail "servers.sh rundir: \"$out\""
as_user "${ENV[@]}" bash "$WORK/checkout/scripts/servers.sh" env >/dev/null 2>&1 || fail "servers.sh env failed"

# env and rundir change nothing: a run folder that is not there is not made, by the user nor by root (a
# folder the user made would be refused by root's start).
NOT_MADE=$WORK/not-made
for runner in as_user env; do
  for c in env rundir; do
    out=$("$runner" env PENDRIX_RUN_DIR="$NOT_MADE" PATH="$PATH" bash "$WORK/checkout/scripts/servers.sh" "$c" 2>&1)
    rc=$?
    [ "$rc" -eq 0 ] || fail "servers.sh $c ($runner) without a run folder: exit $rc: $out"
    [ ! -e "$NOT_MADE" ] || fail "servers.sh $c ($runner) made the run folder"
    rm -rf "$NOT_MADE"
  done
done

[ "$failures" -eq 0 ] && echo "all passed"
exit $((failures > 0))
