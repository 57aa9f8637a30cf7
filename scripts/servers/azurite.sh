# Blob storage emulator for the cloud suites: azurite-blob from the project's node_modules, on loopback,
# with an account of its own whose key is made anew at every start. Sourced by scripts/servers.sh.

AZURITE_ACCOUNT_NAME=pendrixtest

azurite_start() {
  local bin="$ROOT/node_modules/.bin/azurite-blob"
  if [ ! -x "$bin" ]; then
    echo "azurite: $bin is missing (run scripts/setup.sh, which runs npm ci)" >&2
    return 1
  fi
  # One that this run directory already started keeps serving (its key stays valid for running suites).
  if [ -f "$RUN_DIR/azurite.env" ] && [ -f "$RUN_DIR/azurite.pid" ] && kill -0 "$(cat "$RUN_DIR/azurite.pid")" 2>/dev/null; then
    echo "azurite: already running"
    return 0
  fi
  azurite_stop
  local dir="$RUN_DIR/azurite"
  rm -rf "$dir"
  mkdir -p "$dir/data"
  chmod 700 "$dir"
  local key
  key=$(openssl rand -base64 64 | tr -d '\n')

  local port pid
  for port in $(seq 10000 10010); do
    # Skip a port that something already listens on.
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then continue; fi
    AZURITE_ACCOUNTS="$AZURITE_ACCOUNT_NAME:$key" \
      setsid "$bin" --blobHost 127.0.0.1 --blobPort "$port" --location "$dir/data" \
      --skipApiVersionCheck --disableProductStyleUrl --disableTelemetry --silent \
      </dev/null >"$dir/azurite.log" 2>&1 &
    pid=$!
    echo "$pid" >"$RUN_DIR/azurite.pid"
    # Ready once it answers HTTP (any status: an unsigned request is refused, which is an answer).
    if wait_for 30 node -e "
      const r = require('http').get('http://127.0.0.1:$port/$AZURITE_ACCOUNT_NAME?comp=list',
        res => process.exit(0));
      r.on('error', () => process.exit(1));" && kill -0 "$pid" 2>/dev/null; then
      (
        umask 077
        printf 'PENDRIX_AZURE_ENDPOINT=http://127.0.0.1:%s/%s\nPENDRIX_AZURE_ACCOUNT=%s\nPENDRIX_AZURE_KEY=%s\n' \
          "$port" "$AZURITE_ACCOUNT_NAME" "$AZURITE_ACCOUNT_NAME" "$key" >"$RUN_DIR/azurite.env"
      )
      echo "azurite: listening on 127.0.0.1:$port"
      return 0
    fi
    stop_pid "$RUN_DIR/azurite.pid"
  done
  echo "azurite: could not start on any port of 10000-10010; see $dir/azurite.log" >&2
  cat "$dir/azurite.log" >&2 || true
  return 1
}

azurite_logs() {
  echo "$RUN_DIR/azurite/azurite.log"
}

azurite_stop() {
  stop_pid "$RUN_DIR/azurite.pid"
}
