#!/usr/bin/env bash
# The demo: the sync engine (Kelmora) runs one cycle against an embedded Firebird installation and a
# local demo mailbox, and shows what it did. Everything lives in demo-data/ and is laid anew each run.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=needroot.sh
source "$ROOT/scripts/needroot.sh"
cd "$ROOT"
DEMO=$ROOT/demo-data
BUILD=${DEMO_BUILD_DIR:-$ROOT/build-demo}

bash scripts/setup.sh
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPENDRIX_BUILD_TESTS=OFF -DPENDRIX_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target kelmora pendrix-demo-setup

rm -rf "$DEMO"
mkdir -p "$DEMO/config" "$DEMO/lock"
# The mail servers' state lies where their users can reach it (a home folder may be 0700), apart from
# the test servers' state.
PENDRIX_RUN_DIR=$(bash scripts/servers.sh rundir)-demo
export PENDRIX_RUN_DIR
export PENDRIX_CONFIG_DIR=$DEMO/config
# The worker's lock and any crash report stay in the demo's own state folder.
export PENDRIX_STATE_DIR=$DEMO/state
export FIREBIRD_LOCK=$DEMO/lock
export DEMO_DATA=$DEMO
export PENDRIX_LOG_PORT=${PENDRIX_LOG_PORT:-16519}
export PENDRIX_MAIL_PORT_BASE=${PENDRIX_MAIL_PORT_BASE:-10300}

cleanup() {
  [ -n "${KELMORA_PID:-}" ] && kill -TERM "$KELMORA_PID" 2>/dev/null && wait "$KELMORA_PID" 2>/dev/null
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
sleep 0.5
"$BUILD/service/kelmora" &
KELMORA_PID=$!
if ! timeout 120 tail --pid="$CONSOLE_PID" -f /dev/null; then
  echo "demo: the cycle did not end within two minutes" >&2
  exit 1
fi
kill -TERM "$KELMORA_PID" && wait "$KELMORA_PID" || true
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
