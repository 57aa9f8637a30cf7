# shellcheck shell=bash
# dovecot POP3/IMAP for the mail suites, on 127.0.0.1 from private configs. Sourced by scripts/servers.sh
# (which defines ROOT, RUN_DIR, wait_for and stop_pid). Two instances share the users and the maildirs:
#   "tls":   POP3 and IMAP plain (STARTTLS offered) and with implicit TLS, certificate of the test CA;
#   "notls": POP3 and IMAP with ssl=no, so no STARTTLS is offered.
# Users user01..user40 share one password (made once); mail of user X lies in the maildir
# $PENDRIX_MAIL_MAILDIR_ROOT/X (new/, cur/, tmp/), owned by the system user "mail". A test puts a message
# into a mailbox by writing it to tmp/ and renaming it into new/.

# shellcheck source-path=SCRIPTDIR source=mail/common.sh
source "$ROOT/scripts/servers/mail/common.sh"

# Ports lie above PENDRIX_MAIL_PORT_BASE (10100 unless set; the demo uses another base, so it can run
# beside the test servers).
MAIL_PORT_BASE=${PENDRIX_MAIL_PORT_BASE:-10100}
DOVECOT_POP3_PORT=$((MAIL_PORT_BASE + 10))
DOVECOT_POP3S_PORT=$((MAIL_PORT_BASE + 11))
DOVECOT_POP3_NOTLS_PORT=$((MAIL_PORT_BASE + 12))
DOVECOT_IMAP_PORT=$((MAIL_PORT_BASE + 43))
DOVECOT_IMAPS_PORT=$((MAIL_PORT_BASE + 44))
DOVECOT_IMAP_NOTLS_PORT=$((MAIL_PORT_BASE + 45))

# dovecot_write_conf INSTANCE SSL POP3 POP3S IMAP IMAPS: writes $MAIL_DIR/INSTANCE/dovecot.conf.
dovecot_write_conf() {
    local inst=$1 dir=$MAIL_DIR/dovecot-$1
    install -d -m 0755 "$dir" "$dir/base" "$dir/state"
    sed -e "s|@BASE_DIR@|$dir/base|" -e "s|@STATE_DIR@|$dir/state|" -e "s|@INSTANCE@|pendrix-$inst|" \
        -e "s|@LOG_FILE@|$dir/dovecot.log|" -e "s|@SSL@|$2|" \
        -e "s|@CERT@|$MAIL_TLS/server.pem|" -e "s|@KEY@|$MAIL_TLS/server.key|" \
        -e "s|@PASSWD_FILE@|$MAIL_DIR/dovecot.passwd|" -e "s|@MAIL_ROOT@|$MAIL_DIR/maildirs|g" \
        -e "s|@MAIL_UID@|$(id -u mail)|g" -e "s|@MAIL_GID@|$(id -g mail)|g" \
        -e "s|@POP3_PORT@|$3|" -e "s|@POP3S_PORT@|$4|" -e "s|@IMAP_PORT@|$5|" -e "s|@IMAPS_PORT@|$6|" \
        "$ROOT/scripts/servers/mail/dovecot.conf.in" >"$dir/dovecot.conf"
}

# dovecot_greets PORT: the server on PORT answers with its greeting.
dovecot_greets() {
    local line
    exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
    read -r -t 2 line <&3 || true
    exec 3<&-
    [[ $line == "+OK"* || $line == "* OK"* ]]
}

# dovecot_run INSTANCE PORT...: starts one instance in the foreground under setsid; ready when every plain
# port greets.
dovecot_run() {
    local inst=$1 dir=$MAIL_DIR/dovecot-$1 port
    shift
    : >"$dir/dovecot.log"
    setsid /usr/sbin/dovecot -F -c "$dir/dovecot.conf" </dev/null >>"$dir/dovecot.log" 2>&1 &
    echo $! >"$RUN_DIR/dovecot-$inst.pid"
    for port in "$@"; do
        if ! wait_for 20 dovecot_greets "$port"; then
            echo "dovecot: instance $inst does not answer on 127.0.0.1:$port" >&2
            tail -n 20 "$dir/dovecot.log" >&2
            return 1
        fi
    done
}

# dovecot_login PORT: a POP3 login of the first test user succeeds on PORT (proves that the auth process
# reads the users and that the maildir is reachable, before any test runs).
dovecot_login() {
    local user pw line ok=""
    user=$(head -n 1 "$MAIL_DIR/users")
    pw=$(cat "$MAIL_DIR/password")
    exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
    read -r -t 5 line <&3 || true
    printf 'USER %s\r\n' "$user" >&3
    read -r -t 5 line <&3 || true
    printf 'PASS %s\r\n' "$pw" >&3
    read -r -t 5 ok <&3 || true
    printf 'STAT\r\n' >&3
    read -r -t 5 line <&3 || true
    printf 'QUIT\r\n' >&3
    exec 3<&-
    [[ $ok == "+OK"* && $line == "+OK"* ]]
}

dovecot_logs() {
    echo "$MAIL_DIR/dovecot-tls/dovecot.log $MAIL_DIR/dovecot-notls/dovecot.log"
}

dovecot_start() {
    dovecot_stop
    mail_prepare || return 1
    local port
    mail_ports_free dovecot $DOVECOT_POP3_PORT $DOVECOT_POP3S_PORT $DOVECOT_POP3_NOTLS_PORT \
        $DOVECOT_IMAP_PORT $DOVECOT_IMAPS_PORT $DOVECOT_IMAP_NOTLS_PORT || return 1

    # Users: name:{PLAIN}password, readable by the auth process (user dovecot) only.
    local pw user
    pw=$(cat "$MAIL_DIR/password")
    (
        umask 027
        while read -r user; do printf '%s:{PLAIN}%s\n' "$user" "$pw"; done <"$MAIL_DIR/users" \
            >"$MAIL_DIR/dovecot.passwd"
    )
    chown root:dovecot "$MAIL_DIR/dovecot.passwd"
    chmod 0640 "$MAIL_DIR/dovecot.passwd"
    local where
    where=$(unreachable_for dovecot "$MAIL_DIR/dovecot.passwd")
    if [ -n "$where" ]; then
        echo "dovecot: the user dovecot cannot reach $where (mode $(stat -c %a "$where"))," \
            "so no login would succeed; set PENDRIX_RUN_DIR to a folder that it can reach" >&2
        return 1
    fi

    # Fresh, empty maildirs at every start.
    rm -rf "$MAIL_DIR/maildirs"
    install -d -m 0755 -o mail -g mail "$MAIL_DIR/maildirs"
    while read -r user; do
        install -d -m 0700 -o mail -g mail "$MAIL_DIR/maildirs/$user" "$MAIL_DIR/maildirs/$user/new" \
            "$MAIL_DIR/maildirs/$user/cur" "$MAIL_DIR/maildirs/$user/tmp"
    done <"$MAIL_DIR/users"
    where=$(unreachable_for mail "$MAIL_DIR/maildirs/$(head -n 1 "$MAIL_DIR/users")/new")
    if [ -n "$where" ]; then
        echo "dovecot: the user mail cannot reach $where (mode $(stat -c %a "$where"));" \
            "set PENDRIX_RUN_DIR to a folder that it can reach" >&2
        return 1
    fi

    dovecot_write_conf tls yes $DOVECOT_POP3_PORT $DOVECOT_POP3S_PORT $DOVECOT_IMAP_PORT $DOVECOT_IMAPS_PORT
    dovecot_write_conf notls no $DOVECOT_POP3_NOTLS_PORT 0 $DOVECOT_IMAP_NOTLS_PORT 0
    if ! dovecot_run tls $DOVECOT_POP3_PORT $DOVECOT_IMAP_PORT ||
        ! dovecot_run notls $DOVECOT_POP3_NOTLS_PORT $DOVECOT_IMAP_NOTLS_PORT; then
        dovecot_stop
        return 1
    fi
    for port in $DOVECOT_POP3_PORT $DOVECOT_POP3_NOTLS_PORT; do
        if ! dovecot_login "$port"; then
            echo "dovecot: a test user cannot log in on 127.0.0.1:$port" >&2
            tail -n 20 "$MAIL_DIR/dovecot-tls/dovecot.log" "$MAIL_DIR/dovecot-notls/dovecot.log" >&2
            dovecot_stop
            return 1
        fi
    done

    {
        mail_common_env
        echo "PENDRIX_MAIL_MAILDIR_ROOT=$MAIL_DIR/maildirs"
        # For doveadm -c (a test ends a user's connections with "doveadm -c CONF kick USER").
        echo "PENDRIX_MAIL_DOVECOT_CONF=$MAIL_DIR/dovecot-tls/dovecot.conf"
        echo "PENDRIX_MAIL_POP3_PORT=$DOVECOT_POP3_PORT"
        echo "PENDRIX_MAIL_POP3S_PORT=$DOVECOT_POP3S_PORT"
        echo "PENDRIX_MAIL_POP3_NOTLS_PORT=$DOVECOT_POP3_NOTLS_PORT"
        echo "PENDRIX_MAIL_IMAP_PORT=$DOVECOT_IMAP_PORT"
        echo "PENDRIX_MAIL_IMAPS_PORT=$DOVECOT_IMAPS_PORT"
        echo "PENDRIX_MAIL_IMAP_NOTLS_PORT=$DOVECOT_IMAP_NOTLS_PORT"
    } >"$RUN_DIR/dovecot.env"
    chmod 0600 "$RUN_DIR/dovecot.env"
    echo "dovecot: POP3 $DOVECOT_POP3_PORT/$DOVECOT_POP3S_PORT/$DOVECOT_POP3_NOTLS_PORT," \
        "IMAP $DOVECOT_IMAP_PORT/$DOVECOT_IMAPS_PORT/$DOVECOT_IMAP_NOTLS_PORT on 127.0.0.1"
}

dovecot_stop() {
    # stop_pid waits for each master to exit, so a new start never meets "Socket already exists".
    stop_pid "$RUN_DIR/dovecot-tls.pid"
    stop_pid "$RUN_DIR/dovecot-notls.pid"
}
