# shellcheck shell=bash
# Shared by scripts/servers/dovecot.sh and scripts/servers/smtp.sh: the test CA with a server certificate
# for 127.0.0.1/localhost, a second CA that nothing trusts, the test users and their common password.
# Everything lives under $RUN_DIR/mail and is made once; a later start reuses it.

MAIL_DIR=$RUN_DIR/mail
MAIL_TLS=$MAIL_DIR/tls
MAIL_USER_PATTERN=user%02d
MAIL_USER_COUNT=96

# mail_tls_valid: the server certificate exists, chains to the test CA and is good for another day.
mail_tls_valid() {
    [ -s "$MAIL_TLS/ca.pem" ] && [ -s "$MAIL_TLS/server.pem" ] && [ -s "$MAIL_TLS/server.key" ] &&
        [ -s "$MAIL_TLS/other-ca.pem" ] &&
        openssl verify -CAfile "$MAIL_TLS/ca.pem" "$MAIL_TLS/server.pem" >/dev/null 2>&1 &&
        openssl x509 -checkend 86400 -noout -in "$MAIL_TLS/server.pem" >/dev/null 2>&1
}

mail_make_tls() {
    mail_tls_valid && return 0
    rm -rf "$MAIL_TLS"
    install -d -m 0755 "$MAIL_TLS"
    (
        set -e
        cd "$MAIL_TLS"
        umask 077
        openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
            -subj "/CN=Pendrix Test CA" -addext "basicConstraints=critical,CA:TRUE" \
            -addext "keyUsage=critical,keyCertSign,cRLSign"
        openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost"
        printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" "basicConstraints=CA:FALSE" \
            "keyUsage=critical,digitalSignature,keyEncipherment" "extendedKeyUsage=serverAuth" >server.ext
        openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial "0x$(openssl rand -hex 8)" \
            -days 825 -sha256 -extfile server.ext -out server.pem
        # A CA of the same name that did not sign the server's certificate: a client trusting only this
        # one must refuse the server.
        openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 3650 \
            -subj "/CN=Pendrix Test CA" -addext "basicConstraints=critical,CA:TRUE"
        rm -f server.csr server.ext ca.key other-ca.key
        chmod 0644 ca.pem other-ca.pem server.pem
    ) >"$MAIL_DIR/tls.log" 2>&1 || {
        echo "mail: could not make the test certificates:" >&2
        cat "$MAIL_DIR/tls.log" >&2
        return 1
    }
}

# mail_prepare: folders, certificates, the password (made once, mode 0600) and the user list.
mail_prepare() {
    install -d -m 0755 "$MAIL_DIR"
    mail_make_tls || return 1
    if [ ! -s "$MAIL_DIR/password" ]; then
        (umask 077 && openssl rand -hex 12 | tr -d '\n' >"$MAIL_DIR/password")
    fi
    local i
    for i in $(seq 1 "$MAIL_USER_COUNT"); do
        # shellcheck disable=SC2059
        printf "$MAIL_USER_PATTERN\n" "$i"
    done >"$MAIL_DIR/users"
}

# mail_common_env: the lines both servers export.
mail_common_env() {
    echo "PENDRIX_MAIL_HOST=127.0.0.1"
    echo "PENDRIX_MAIL_CA_FILE=$MAIL_TLS/ca.pem"
    echo "PENDRIX_MAIL_OTHER_CA_FILE=$MAIL_TLS/other-ca.pem"
    echo "PENDRIX_MAIL_USER_PATTERN=$MAIL_USER_PATTERN"
    echo "PENDRIX_MAIL_USER_COUNT=$MAIL_USER_COUNT"
    echo "PENDRIX_MAIL_PASSWORD=$(cat "$MAIL_DIR/password")"
}

# mail_port_free PORT: nothing listens on 127.0.0.1:PORT.
mail_port_free() {
    ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# mail_ports_free NAME PORT...: nothing listens on any of the ports; else NAME says which one is taken
# and which variable moves the mail servers' ports.
mail_ports_free() {
    local name=$1 port
    shift
    for port in "$@"; do
        if ! mail_port_free "$port"; then
            echo "$name: port $port is taken by a server this script did not start; set" \
                "PENDRIX_MAIL_PORT_BASE (now ${PENDRIX_MAIL_PORT_BASE:-unset, so 10100}) to move the mail servers' ports" >&2
            return 1
        fi
    done
}
