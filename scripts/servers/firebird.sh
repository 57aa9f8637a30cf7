# Firebird 3 server for the test suites: Debian's firebird3.0-server on 127.0.0.1, port 3051, run by
# fbguard as the user firebird without systemd. Sourced by scripts/servers.sh (which defines RUN_DIR,
# wait_for and stop_pid).
#
# The SYSDBA password is generated once and kept in $RUN_DIR/firebird.password (mode 0600). It is set in
# the security database through the embedded engine while no server runs, so the script also works
# where the package's own set-up could not set one.

FB_PORT=3051
FB_CONF=/etc/firebird/3.0/firebird.conf
FB_SECURITY_DB=/var/lib/firebird/3.0/system/security3.fdb
FB_VAR=/var/lib/firebird/3.0
FB_DATADIR=$FB_VAR/data/pendrix-tests

# firebird_conf_set KEY VALUE: one active "KEY = VALUE" line in firebird.conf (idempotent).
firebird_conf_set() {
    local key=$1 value=$2
    if grep -Eq "^[[:space:]]*$key[[:space:]]*=[[:space:]]*$value[[:space:]]*$" "$FB_CONF"; then
        return 0
    fi
    sed -i -E "/^[[:space:]]*$key[[:space:]]*=/d" "$FB_CONF"
    printf '%s = %s\n' "$key" "$value" >>"$FB_CONF"
}

# Answers when the server accepts our SYSDBA login (the password goes through the environment, not
# the command line).
firebird_ready() {
    ISC_USER=SYSDBA ISC_PASSWORD=$(cat "$RUN_DIR/firebird.password") \
        fbsvcmgr "127.0.0.1/$FB_PORT:service_mgr" info_server_version
}

firebird_write_env() {
    {
        echo "PENDRIX_FB_HOST=127.0.0.1"
        echo "PENDRIX_FB_PORT=$FB_PORT"
        echo "PENDRIX_FB_USER=SYSDBA"
        echo "PENDRIX_FB_PASSWORD=$(cat "$RUN_DIR/firebird.password")"
        echo "PENDRIX_FB_DATADIR=$FB_DATADIR"
    } >"$RUN_DIR/firebird.env"
    chmod 0600 "$RUN_DIR/firebird.env"
}

firebird_start() {
    local pwfile=$RUN_DIR/firebird.password
    if [ ! -s "$pwfile" ]; then
        (umask 077 && od -An -tx1 -N12 /dev/urandom | tr -d ' \n' >"$pwfile")
    fi

    # Already running (started earlier from this folder): nothing to do.
    if [ -f "$RUN_DIR/firebird-guard.pid" ] && kill -0 "$(cat "$RUN_DIR/firebird-guard.pid")" 2>/dev/null &&
        firebird_ready >/dev/null 2>&1; then
        firebird_write_env
        return 0
    fi
    firebird_stop
    if (exec 3<>"/dev/tcp/127.0.0.1/$FB_PORT") 2>/dev/null; then
        echo "firebird: port $FB_PORT is taken by a server this script did not start" >&2
        return 1
    fi

    install -d -o firebird -g firebird -m 0770 /run/firebird3.0 /tmp/firebird "$FB_DATADIR"
    firebird_conf_set RemoteBindAddress 127.0.0.1
    firebird_conf_set RemoteServicePort "$FB_PORT"

    # Set the SYSDBA password through the embedded engine, as the user firebird, with a private lock
    # folder so that no lock file of another user is left behind for the server.
    local lockdir
    lockdir=$(mktemp -d)
    chown firebird:firebird "$lockdir"
    if ! printf "CREATE OR ALTER USER SYSDBA PASSWORD '%s' USING PLUGIN Srp;\nCOMMIT;\n" "$(cat "$pwfile")" |
        runuser -u firebird -- env FIREBIRD_LOCK="$lockdir" isql-fb -q -user SYSDBA "$FB_SECURITY_DB" \
            >"$RUN_DIR/firebird-setup.log" 2>&1; then
        rm -rf "$lockdir"
        echo "firebird: could not set the SYSDBA password:" >&2
        cat "$RUN_DIR/firebird-setup.log" >&2
        return 1
    fi
    rm -rf "$lockdir"
    chown -R firebird:firebird "$FB_VAR"

    # The server turns database file names from UTF-8 into the names of the file system by its locale: a
    # start from an environment without one (the C locale) would refuse every name with a letter like "Ö".
    LANG=C.UTF-8 LC_ALL=C.UTF-8 start-stop-daemon --start --quiet --background --make-pidfile \
        --pidfile "$RUN_DIR/firebird-guard.pid" --chuid firebird --exec /usr/sbin/fbguard -- \
        -forever -pidfile /run/firebird3.0/pendrix-server.pid
    if ! wait_for 30 firebird_ready; then
        echo "firebird: the server did not answer on 127.0.0.1:$FB_PORT" >&2
        tail -n 20 /var/log/firebird/firebird3.0.log >&2 2>/dev/null || true
        firebird_stop
        return 1
    fi
    firebird_write_env
}

firebird_logs() {
    echo "/var/log/firebird/firebird3.0.log $RUN_DIR/firebird-setup.log"
}

firebird_stop() {
    # The guard ends its server when it is terminated; the server's own pid file covers a guard that died.
    stop_pid "$RUN_DIR/firebird-guard.pid"
    if [ -f /run/firebird3.0/pendrix-server.pid ]; then
        local pid
        pid=$(cat /run/firebird3.0/pendrix-server.pid)
        if [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = firebird ]; then
            echo "$pid" >"$RUN_DIR/firebird-server.pid"
            stop_pid "$RUN_DIR/firebird-server.pid"
        fi
        rm -f /run/firebird3.0/pendrix-server.pid
    fi
}
