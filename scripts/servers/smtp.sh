# shellcheck shell=bash
# SMTP server for the mail suites: scripts/servers/mail/smtp_server.py (python3-aiosmtpd, which works
# only with /usr/bin/python3) on 127.0.0.1. Sourced by scripts/servers.sh. AUTH is required on every
# port, with the users and the password of the dovecot users. Ports: STARTTLS offered (AUTH only after
# it), implicit TLS, and plain without STARTTLS. Received messages land in $PENDRIX_MAIL_SMTP_SPOOL,
# one folder per recipient (see the script). Recipients at refused.invalid (550) and deferred.invalid (450)
# are refused at RCPT TO; recipients at small.invalid take messages of at most 64 KiB (552 beyond).
# Recipients at vacation.invalid answer every message with a vacation reply, which a test user that sent
# the message finds in the dovecot mailbox.

# shellcheck source-path=SCRIPTDIR source=mail/common.sh
source "$ROOT/scripts/servers/mail/common.sh"

MAIL_PORT_BASE=${PENDRIX_MAIL_PORT_BASE:-10100}
SMTP_STARTTLS_PORT=$((MAIL_PORT_BASE + 25))
SMTP_TLS_PORT=$((MAIL_PORT_BASE + 26))
SMTP_PLAIN_PORT=$((MAIL_PORT_BASE + 27))

smtp_greets() {
    local line
    exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
    read -r -t 2 line <&3 || true
    exec 3<&-
    [[ $line == "220"* ]]
}

smtp_logs() {
    echo "$MAIL_DIR/smtp.log"
}

smtp_start() {
    smtp_stop
    mail_prepare || return 1
    local port
    mail_ports_free smtp $SMTP_STARTTLS_PORT $SMTP_TLS_PORT $SMTP_PLAIN_PORT || return 1
    local spool=$MAIL_DIR/spool log=$MAIL_DIR/smtp.log
    rm -rf "$spool"
    install -d -m 0755 "$spool"
    setsid /usr/bin/python3 "$ROOT/scripts/servers/mail/smtp_server.py" --host 127.0.0.1 \
        --starttls-port $SMTP_STARTTLS_PORT --tls-port $SMTP_TLS_PORT --plain-port $SMTP_PLAIN_PORT \
        --cert "$MAIL_TLS/server.pem" --key "$MAIL_TLS/server.key" --users-file "$MAIL_DIR/users" \
        --password-file "$MAIL_DIR/password" --spool "$spool" --maildir-root "$MAIL_DIR/maildirs" </dev/null >"$log" 2>&1 &
    echo $! >"$RUN_DIR/smtp.pid"
    for port in $SMTP_STARTTLS_PORT $SMTP_PLAIN_PORT; do
        if ! wait_for 20 smtp_greets "$port"; then
            echo "smtp: the server does not answer on 127.0.0.1:$port" >&2
            tail -n 20 "$log" >&2
            smtp_stop
            return 1
        fi
    done
    {
        mail_common_env
        echo "PENDRIX_MAIL_SMTP_PORT=$SMTP_STARTTLS_PORT"
        echo "PENDRIX_MAIL_SMTPS_PORT=$SMTP_TLS_PORT"
        echo "PENDRIX_MAIL_SMTP_NOTLS_PORT=$SMTP_PLAIN_PORT"
        echo "PENDRIX_MAIL_SMTP_SPOOL=$spool"
    } >"$RUN_DIR/smtp.env"
    chmod 0600 "$RUN_DIR/smtp.env"
    echo "smtp: STARTTLS $SMTP_STARTTLS_PORT, TLS $SMTP_TLS_PORT, plain $SMTP_PLAIN_PORT on 127.0.0.1"
}

smtp_stop() {
    stop_pid "$RUN_DIR/smtp.pid"
}
