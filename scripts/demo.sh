#!/usr/bin/env bash
# The demo: the sync engine (Kelmora) runs one cycle against an embedded Firebird installation and a
# local demo mailbox, and shows what it did. Everything lives in demo-data/ and is laid anew each run.
#   bash scripts/demo.sh           checks its ports, installs what is missing, builds and runs the demo
#   bash scripts/demo.sh --ports   only checks the ports and prints the ones it would take
# Ports: the mail servers take ports above PENDRIX_MAIL_PORT_BASE (10300 unless set), the log console
# PENDRIX_LOG_PORT (16519 unless set). Where a default is taken the demo picks free ports itself and says
# which; a port the caller set that is taken stops it at once, before anything is installed or built.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=needroot.sh
source "$ROOT/scripts/needroot.sh"
cd "$ROOT"
DEMO=$ROOT/demo-data
BUILD=${DEMO_BUILD_DIR:-$ROOT/build-demo}
ONLY_PORTS=0
case "${1:-}" in
  "") ;;
  --ports) ONLY_PORTS=1 ;;
  *) echo "usage: $0 [--ports]" >&2; exit 2 ;;
esac

# The mail servers' state lies where their users can reach it (a home folder may be 0700), apart from
# the test servers' state.
PENDRIX_RUN_DIR=$(bash scripts/servers.sh rundir)-demo
export PENDRIX_RUN_DIR

# The mail servers' scripts: their ports and the check that one is free.
# shellcheck disable=SC2034 # read by the sourced scripts
RUN_DIR=$PENDRIX_RUN_DIR
# shellcheck source=servers/mail/common.sh
source "$ROOT/scripts/servers/mail/common.sh"
# mail_ports BASE: the ports the demo's mail servers take above BASE, as their scripts compute them.
# shellcheck disable=SC2030,SC2031 # the base is set for the sourced scripts only
mail_ports() {
  (
    PENDRIX_MAIL_PORT_BASE=$1
    # shellcheck source=servers/dovecot.sh
    source "$ROOT/scripts/servers/dovecot.sh"
    # shellcheck source=servers/smtp.sh
    source "$ROOT/scripts/servers/smtp.sh"
    for v in $(compgen -v | grep -E '^(DOVECOT|SMTP)_[A-Z0-9_]*PORT$'); do echo "${!v}"; done
  )
}
# first_taken PORT...: the first port that is out of range or that something listens on; nothing when
# all are free.
first_taken() {
  local p
  for p in "$@"; do
    if [ "$p" -lt 1 ] || [ "$p" -gt 65535 ] || ! mail_port_free "$p"; then
      echo "$p"
      return 0
    fi
  done
}

# base_taken BASE: the first of the mail servers' ports above BASE that is taken; nothing when all are free.
base_taken() {
  local ports
  mapfile -t ports < <(mail_ports "$1" | sort -n)
  first_taken "${ports[@]}"
}

# A demo that was interrupted may have left its own servers running: they are stopped by their pids.
if [ $ONLY_PORTS = 0 ] && [ -d "$PENDRIX_RUN_DIR" ]; then
  bash scripts/servers.sh stop dovecot smtp >/dev/null 2>&1 || true
fi

# choose VAR WHAT FIRST LAST STEP TAKEN: VAR as the caller set it, if the function TAKEN finds none of its
# ports taken (else the demo stops, naming VAR); unset, the first value from FIRST to LAST (by STEP) whose
# ports are free, said when it is not FIRST.
choose() {
  local var=$1 what=$2 first=$3 last=$4 step=$5 taken_of=$6 value=${!1:-} v taken firstTaken=""
  if [ -n "$value" ]; then
    if ! [[ $value =~ ^[0-9]+$ ]]; then
      echo "demo: $var=$value is not a port number" >&2
      exit 1
    fi
    taken=$("$taken_of" "$value")
    if [ -n "$taken" ]; then
      echo "demo: port $taken of $what is taken or out of range; set $var (now $value) to another" \
        "value, or unset it and the demo picks free ports" >&2
      exit 1
    fi
    return 0
  fi
  for v in $(seq "$first" "$step" "$last"); do
    taken=$("$taken_of" "$v")
    if [ -z "$taken" ]; then
      if [ "$v" != "$first" ]; then
        echo "demo: port $firstTaken of $what is taken, so $var is $v instead of $first (set $var" \
          "to choose another)"
      fi
      printf -v "$var" %s "$v"
      export "${var?}"
      return 0
    fi
    if [ "$v" = "$first" ]; then firstTaken=$taken; fi
  done
  echo "demo: no free ports for $what with $var from $first to $last; set $var to a value whose ports" \
    "are free" >&2
  exit 1
}
# log_port_taken PORT: PORT when it is taken or one of the mail servers' ports; else nothing.
log_port_taken() {
  if [[ " $MAIL_PORTS" == *" $1 "* ]]; then
    echo "$1"
    return 0
  fi
  first_taken "$1"
}
choose PENDRIX_MAIL_PORT_BASE "the mail servers" 10300 19900 100 base_taken
MAIL_PORTS=$(mail_ports "$PENDRIX_MAIL_PORT_BASE" | sort -n | tr '\n' ' ')
choose PENDRIX_LOG_PORT "the log console" 16519 16599 1 log_port_taken
echo "demo: mail servers on 127.0.0.1 ports ${MAIL_PORTS% }, log console on $PENDRIX_LOG_PORT"
if [ $ONLY_PORTS = 1 ]; then exit 0; fi

# run_logged TITLE LOG command...: runs the command with its lines in LOG and one line on screen (with
# the build's percentage while it runs, on a terminal); on a failure the log's path and its last lines.
run_logged() {
  local title=$1 log=$2 pid pct
  shift 2
  echo "== $title (its lines: $log)"
  "$@" >"$log" 2>&1 &
  pid=$!
  if [ -t 1 ]; then
    while kill -0 "$pid" 2>/dev/null; do
      pct=$(grep -o '^\[ *[0-9]*%\]' "$log" | tail -n 1 | tr -dc '0-9' || true)
      [ -n "$pct" ] && printf '\r   %s%%' "$pct"
      sleep 1
    done
    printf '\r      \r'
  fi
  if ! wait "$pid"; then
    echo "demo: $title failed; the last lines of $log:" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
}
build() {
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPENDRIX_BUILD_TESTS=OFF -DPENDRIX_BUILD_BENCH=OFF \
    -DPENDRIX_BUILD_CONSOLE=OFF &&
    cmake --build "$BUILD" -j"$(nproc)" --target kelmora pendrix-demo-setup
}

mkdir -p "$BUILD"
# The demo runs no blob store emulator: npm is not needed.
run_logged "Installing what is missing" "$BUILD/setup.log" bash scripts/setup.sh --no-npm
run_logged "Building Kelmora and the demo's set-up program" "$BUILD/build.log" build

rm -rf "$DEMO"
mkdir -p "$DEMO/config" "$DEMO/lock"
export PENDRIX_CONFIG_DIR=$DEMO/config
# The worker's lock and any crash report stay in the demo's own state folder.
export PENDRIX_STATE_DIR=$DEMO/state
export FIREBIRD_LOCK=$DEMO/lock
export DEMO_DATA=$DEMO

cleanup() {
  [ -n "${KELMORA_PID:-}" ] && kill -TERM "$KELMORA_PID" 2>/dev/null && wait "$KELMORA_PID" 2>/dev/null
  [ -n "${CONSOLE_PID:-}" ] && kill -TERM "$CONSOLE_PID" 2>/dev/null && wait "$CONSOLE_PID" 2>/dev/null
  bash scripts/servers.sh stop dovecot smtp >/dev/null 2>&1 || true
}
trap cleanup EXIT

echo "== Local mail servers (dovecot POP3/IMAP, SMTP) on loopback"
bash scripts/servers.sh start dovecot smtp
eval "$(bash scripts/servers.sh env dovecot smtp)"

echo "== Demo installation"
"$BUILD/demo/pendrix-demo-setup"

echo "== Kelmora runs one cycle; its log lines:"
python3 scripts/logconsole.py "$PENDRIX_LOG_PORT" --until "Nästa e-post" &
CONSOLE_PID=$!
# Kelmora starts once the console listens, so that no line goes astray.
for _ in $(seq 100); do
  [ -n "$(first_taken "$PENDRIX_LOG_PORT")" ] && break
  kill -0 "$CONSOLE_PID" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$(first_taken "$PENDRIX_LOG_PORT")" ]; then
  echo "demo: the log console did not listen on 127.0.0.1:$PENDRIX_LOG_PORT" >&2
  exit 1
fi
"$BUILD/service/kelmora" &
KELMORA_PID=$!
if ! timeout 120 tail --pid="$CONSOLE_PID" -f /dev/null; then
  echo "demo: the cycle did not end within two minutes" >&2
  exit 1
fi
CONSOLE_PID=
kill -TERM "$KELMORA_PID" 2>/dev/null || true
wait "$KELMORA_PID" || true
KELMORA_PID=

echo
echo "== What it did"
echo "-- Invoice images filed in the company database (table bilder):"
isql-fb -q -user SYSDBA "$DEMO/db/demobygg.fdb" <<'SQL'
SET HEADING ON;
SELECT SYSTEMNR, FILNAMN, STATUS, SIDOR, OCTET_LENGTH(JPEG) AS PNG_BYTES, OCTET_LENGTH(PDF) AS PDF_BYTES FROM bilder;
SQL
echo "-- The company list (its mail GUID was filled in from the company's settings):"
isql-fb -q -user SYSDBA "$DEMO/db/licenser.fdb" <<'SQL'
SELECT NAME, EPOSTGUID, EPOSTDEDOVIVOZI FROM companies;
SQL
echo "-- Mails left in the demo mailbox: $(find "$PENDRIX_MAIL_MAILDIR_ROOT/user01/new" "$PENDRIX_MAIL_MAILDIR_ROOT/user01/cur" -type f | wc -l)"
echo "-- Returned to the return address (user02), as received by the SMTP server:"
find "$PENDRIX_MAIL_SMTP_SPOOL" -name '*.eml' -print0 2>/dev/null | xargs -0 -r /usr/bin/python3 -c '
import email, email.policy, sys
for path in sys.argv[1:]:
    msg = email.message_from_binary_file(open(path, "rb"), policy=email.policy.default)
    print("   To: %s" % msg["To"])
    print("   Subject: %s" % msg["Subject"])
'

echo
echo "== What the demo leaves behind (its mail servers stop now)"
echo "   $BUILD ($(du -sh "$BUILD" | cut -f1)): the build, with setup.log and build.log"
echo "   $DEMO: the demo installation (settings, cipher key, databases)"
echo "   $PENDRIX_RUN_DIR: the mail servers' state (certificates, maildirs, their logs)"
echo "   Remove them with: rm -rf '$BUILD' '$DEMO' '$PENDRIX_RUN_DIR'"
