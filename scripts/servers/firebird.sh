# shellcheck shell=bash
# Firebird 3 server for the test suites: Debian's firebird3.0-server on 127.0.0.1, an instance of this run
# folder's own. Sourced by scripts/servers.sh (which defines RUN_DIR, wait_for and stop_pid).
#
# Everything the instance uses lies in $RUN_DIR/firebird, and nothing of the machine's Firebird is changed:
#   root/          its Firebird root (the FIREBIRD variable): firebird.conf with its port, bound to
#                  127.0.0.1, databases.conf and plugins.conf, links to the packaged plugins, UDF, lib
#                  and messages, a copy of the intl module
#   system/        its security database security3.fdb, made from the packaged security.sql
#   lock/          its lock folder (FIREBIRD_LOCK)
#   data/          the folder for the suites' databases (PENDRIX_FB_DATADIR), writable by the user firebird
#   log/           the server's log, firebird3.0.log (mounted over /var/log/firebird for the server alone)
# The port lies above PENDRIX_MAIL_PORT_BASE, like the mail servers' (base + 50). The SYSDBA password is
# made once and kept in $RUN_DIR/firebird.password (mode 0600); it is set in the instance's own security
# database through the embedded engine before the server starts. The server runs as the user firebird,
# without a guard, and a stop ends exactly the process this run folder's start recorded.

FB_PORT=$((${PENDRIX_MAIL_PORT_BASE:-10100} + 50))
FB_HOME=$RUN_DIR/firebird
FB_ROOT=$FB_HOME/root
FB_SECURITY_DB=$FB_HOME/system/security3.fdb
FB_LOCK=$FB_HOME/lock
FB_DATADIR=$FB_HOME/data
FB_LOG_DIR=$FB_HOME/log
# Where the packaged server writes its log; the instance gets its own folder mounted there.
FB_MACHINE_LOG_DIR=/var/log/firebird

# firebird_as_user COMMAND...: runs a Firebird tool as the user firebird on this instance's root and lock
# folder (the embedded engine then uses this instance's configuration and security database).
firebird_as_user() {
    (cd / && runuser -u firebird -- env LANG=C.UTF-8 FIREBIRD="$FB_ROOT" FIREBIRD_LOCK="$FB_LOCK" "$@")
}

# Answers when the server accepts our SYSDBA login (the password goes through the environment, not
# the command line).
firebird_ready() {
    ISC_USER=SYSDBA ISC_PASSWORD=$(cat "$RUN_DIR/firebird.password") \
        fbsvcmgr "127.0.0.1/$FB_PORT:service_mgr" info_server_version
}

# The process recorded by this run folder's start is a running Firebird server.
firebird_running() {
    local pid
    pid=$(cat "$RUN_DIR/firebird.pid" 2>/dev/null) || return 1
    [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = firebird ]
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

# firebird_lay_out: the instance's folders and configuration (rewritten at every start, so that a
# changed port base takes effect).
firebird_lay_out() {
    # The packaged server's files (plugins, intl, ...) in the machine's multiarch folder.
    local package
    package=$(find /usr/lib -mindepth 3 -maxdepth 3 -path '/usr/lib/*/firebird/3.0' -type d -print -quit)
    if [ ! -x /usr/sbin/firebird ] || [ -z "$package" ] || [ ! -d "$package/plugins" ]; then
        echo "firebird: the packaged server (/usr/sbin/firebird, /usr/lib/*/firebird/3.0) is missing;" \
            "run scripts/setup.sh" >&2
        return 1
    fi
    install -d -o root -g firebird -m 0750 "$FB_HOME"
    install -d -o root -g root -m 0755 "$FB_ROOT"
    install -d -o firebird -g firebird -m 0770 "$FB_HOME/system" "$FB_LOCK" "$FB_DATADIR" "$FB_LOG_DIR"
    local item
    for item in plugins UDF lib firebird.msg; do
        ln -sfn "$package/$item" "$FB_ROOT/$item"
    done
    # The packaged intl configuration names its module as $(root)/intl/fbintl, and the engine finds a
    # charset only when that module's file name is its real name: a copy, not a link.
    rm -f "$FB_ROOT/intl"
    install -d -m 0755 "$FB_ROOT/intl"
    install -m 0644 "$package/intl/libfbintl.so" "$FB_ROOT/intl/libfbintl.so"
    cat >"$FB_ROOT/firebird.conf" <<EOF
# This run folder's test instance ($RUN_DIR)
RemoteBindAddress = 127.0.0.1
RemoteServicePort = $FB_PORT
SecurityDatabase = $FB_SECURITY_DB
UdfAccess = None
EOF
    cat >"$FB_ROOT/databases.conf" <<EOF
security.db = $FB_SECURITY_DB
{
	RemoteAccess = false
}
EOF
    cat >"$FB_ROOT/plugins.conf" <<'EOF'
Plugin = UDR {
	Module = $(dir_plugins)/udr_engine
	Config = UDR_config
}

Config = UDR_config {
	path = $(dir_plugins)/udr
}
EOF
    chmod 0644 "$FB_ROOT/firebird.conf" "$FB_ROOT/databases.conf" "$FB_ROOT/plugins.conf"
}

# firebird_make_security_db: the instance's security database, made once from the packaged script, and
# the SYSDBA password set in it.
firebird_make_security_db() {
    local pwfile=$RUN_DIR/firebird.password log=$FB_LOG_DIR/setup.log
    if [ ! -s "$pwfile" ]; then
        (umask 077 && od -An -tx1 -N12 /dev/urandom | tr -d ' \n' >"$pwfile")
    fi
    : >"$log"
    if [ ! -s "$FB_SECURITY_DB" ]; then
        local new=$FB_HOME/system/security3.new.fdb
        rm -f "$new"
        if ! { echo "CREATE DATABASE '$new';" | firebird_as_user isql-fb -q &&
            firebird_as_user isql-fb -q -user SYSDBA -i /usr/share/firebird/3.0/security.sql "$new"; } \
            >>"$log" 2>&1; then
            rm -f "$new"
            echo "firebird: could not make the security database:" >&2
            cat "$log" >&2
            return 1
        fi
        mv "$new" "$FB_SECURITY_DB"
    fi
    if ! printf "CREATE OR ALTER USER SYSDBA PASSWORD '%s' USING PLUGIN Srp;\nCOMMIT;\n" "$(cat "$pwfile")" |
        firebird_as_user isql-fb -q -user SYSDBA "$FB_SECURITY_DB" >>"$log" 2>&1; then
        echo "firebird: could not set the SYSDBA password:" >&2
        cat "$log" >&2
        return 1
    fi
}

firebird_start() {
    # Already running (started earlier from this run folder): nothing to do.
    if firebird_running && firebird_ready >/dev/null 2>&1; then
        firebird_write_env
        return 0
    fi
    firebird_stop
    if (exec 3<>"/dev/tcp/127.0.0.1/$FB_PORT") 2>/dev/null; then
        echo "firebird: port $FB_PORT is taken by a server this script did not start;" \
            "set PENDRIX_MAIL_PORT_BASE to move the test servers' ports (Firebird: base + 50)" >&2
        return 1
    fi
    firebird_lay_out || return 1
    local where
    where=$(unreachable_for firebird "$FB_DATADIR")
    if [ -n "$where" ]; then
        echo "firebird: the user firebird cannot reach $where (mode $(stat -c %a "$where"));" \
            "set PENDRIX_RUN_DIR to a folder that it can reach" >&2
        return 1
    fi
    firebird_make_security_db || return 1

    # The server gets its own log folder in a mount namespace of its own; it runs as the user firebird
    # with no capability left. It turns database file names from UTF-8 into the names of the file system
    # by its locale: a start without one (the C locale) would refuse every name with a letter like "Ö".
    : >"$FB_LOG_DIR/server.out"
    # shellcheck disable=SC2016
    LANG=C.UTF-8 LC_ALL=C.UTF-8 FIREBIRD="$FB_ROOT" FIREBIRD_LOCK="$FB_LOCK" \
        setsid unshare --mount --propagation private sh -c \
        'mount --bind "$1" "$2" && cd / && exec setpriv --reuid=firebird --regid=firebird --init-groups \
            --inh-caps=-all --bounding-set=-all /usr/sbin/firebird' \
        sh "$FB_LOG_DIR" "$FB_MACHINE_LOG_DIR" </dev/null >>"$FB_LOG_DIR/server.out" 2>&1 &
    echo $! >"$RUN_DIR/firebird.pid"
    if ! wait_for 30 firebird_ready; then
        echo "firebird: the server did not answer on 127.0.0.1:$FB_PORT" >&2
        tail -n 20 "$FB_LOG_DIR/server.out" "$FB_LOG_DIR/firebird3.0.log" >&2 2>/dev/null || true
        firebird_stop
        return 1
    fi
    firebird_write_env
    echo "firebird: 127.0.0.1:$FB_PORT, databases in $FB_DATADIR"
}

firebird_logs() {
    local f
    for f in "$FB_LOG_DIR/server.out" "$FB_LOG_DIR/firebird3.0.log" "$FB_LOG_DIR/setup.log"; do
        [ -e "$f" ] && printf '%s ' "$f"
    done
    echo
}

firebird_stop() {
    stop_pid "$RUN_DIR/firebird.pid"
    # A run folder of the earlier layout: its guard ends its server.
    stop_pid "$RUN_DIR/firebird-guard.pid"
}
