#!/usr/bin/env bash
# The demo beside other servers: where its default ports are taken it picks free ones itself and says
# which variable moves them; a port the caller set that is taken stops it at once, naming the variable,
# before it installs or builds anything. It runs from a copy of scripts/ with its state in a folder of the
# test's own, so that a demo that went on would touch nothing of the checkout.
# Usage: DemoPorts_test.sh SOURCE_DIR. Exit 77: not root (the demo needs root).
set -uo pipefail
SRC=$1
[ "$(id -u)" = 0 ] || { echo "not root: skipped"; exit 77; }

WORK=$(mktemp -d)
HOLDER=
cleanup() {
  if [ -n "$HOLDER" ]; then kill "$HOLDER" 2>/dev/null; wait "$HOLDER" 2>/dev/null; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/checkout"
cp -r "$SRC/scripts" "$WORK/checkout/"
ENV=(env -u PENDRIX_MAIL_PORT_BASE -u PENDRIX_LOG_PORT PENDRIX_RUN_DIR="$WORK/run"
  DEMO_BUILD_DIR="$WORK/build")

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Listeners on the demo's default ports (those that nobody else holds already) and on a base of the
# test's own choosing, 40 ports off every other.
DEFAULTS=(10310 10311 10312 10325 10326 10327 10343 10344 10345 16519)
OWN_BASE=""
for base in $(seq 20000 100 29900); do
  busy=0
  for off in 10 11 12 25 26 27 43 44 45; do if taken $((base + off)); then busy=1; fi; done
  if [ $busy = 0 ]; then OWN_BASE=$base; break; fi
done
[ -n "$OWN_BASE" ] || { echo "no free base for the test's own listeners"; exit 1; }
OWN_LOG=$((OWN_BASE + 60))
HOLD=("${DEFAULTS[@]}" $((OWN_BASE + 44)) "$OWN_LOG")
/usr/bin/python3 -c '
import socket, sys, time
held = []
for p in sys.argv[1:]:
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", int(p)))
        s.listen(8)
        held.append(s)
    except OSError:
        pass  # someone else listens there: taken all the same
print("ready", flush=True)
time.sleep(600)
' "${HOLD[@]}" >"$WORK/holder.out" 2>&1 &
HOLDER=$!
for _ in $(seq 100); do grep -q ready "$WORK/holder.out" 2>/dev/null && break; sleep 0.1; done
for p in "${HOLD[@]}"; do taken "$p" || { echo "port $p is not held"; exit 1; }; done

# Nothing set: free ports, chosen by the demo, and it says which variable moves them.
out=$(cd "$WORK" && "${ENV[@]}" timeout 60 bash "$WORK/checkout/scripts/demo.sh" --ports 2>&1)
rc=$?
echo "== defaults taken (exit $rc)"
echo "$out"
[ $rc = 0 ] || fail "defaults taken: exit $rc"
for var in PENDRIX_MAIL_PORT_BASE PENDRIX_LOG_PORT; do
  [[ $out == *"$var"* ]] || fail "defaults taken: $var is not named"
done
chosen=$(sed -n 's/^demo: mail servers on 127.0.0.1 ports \(.*\), log console on \([0-9]*\)$/\1 \2/p' <<<"$out")
read -r -a ports <<<"$chosen"
[ ${#ports[@]} = 10 ] || fail "defaults taken: not nine mail ports and a log port: \"$chosen\""
for p in "${ports[@]}"; do
  taken "$p" && fail "defaults taken: it chose port $p, which is taken"
  [[ " ${DEFAULTS[*]} " == *" $p "* ]] && fail "defaults taken: it chose the default port $p"
done

# A taken port that the caller set: the demo itself (not only --ports) stops at once, before it installs
# or builds, and names the variable.
cases=(
  "PENDRIX_MAIL_PORT_BASE=$OWN_BASE|PENDRIX_MAIL_PORT_BASE|port $((OWN_BASE + 44))"
  "PENDRIX_LOG_PORT=$OWN_LOG|PENDRIX_LOG_PORT|port $OWN_LOG"
  "PENDRIX_MAIL_PORT_BASE=65500|PENDRIX_MAIL_PORT_BASE|port 65543"
)
for c in "${cases[@]}"; do
  IFS='|' read -r setting var port <<<"$c"
  start=$SECONDS
  out=$(cd "$WORK" && "${ENV[@]}" "$setting" timeout 60 bash "$WORK/checkout/scripts/demo.sh" 2>&1)
  rc=$?
  echo "== $setting (exit $rc)"
  echo "$out"
  [ $rc = 1 ] || fail "$setting: exit $rc"
  [[ $out == "demo: "*"$port"*"$var"* ]] || fail "$setting: does not name $port and $var"
  [ $((SECONDS - start)) -lt 20 ] || fail "$setting: took $((SECONDS - start)) s"
  [ ! -e "$WORK/build" ] && [ ! -e "$WORK/checkout/demo-data" ] && [ ! -e "$WORK/run-demo" ] ||
    fail "$setting: went on to install, build or lay out the demo"
done

[ "$failures" -eq 0 ] && echo "all passed"
exit $((failures > 0))
