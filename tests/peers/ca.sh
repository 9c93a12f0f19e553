#!/usr/bin/env bash
# The test certificate authority: made with the openssl command line, trusted by the
# program only through SSL_CERT_FILE, so the system store stays untouched.
#   ca.sh setup   makes (or keeps, while still valid) ca.pem and the server certificates
#   ca.sh cleanup nothing to stop; the files stay for the next run
source "$(dirname "$0")/lib.sh"

dir="$WH_PEERS_DIR/ca"

make_cert() { # name subject-alt-names
    local name=$1 san=$2
    openssl req -new -newkey rsa:2048 -nodes -subj "/CN=${name}" \
        -keyout "$dir/$name.key" -out "$dir/$name.csr" 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' \
        "$san" >"$dir/$name.ext"
    openssl x509 -req -in "$dir/$name.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
        -CAcreateserial -days 30 -sha256 -extfile "$dir/$name.ext" -out "$dir/$name.pem" 2>/dev/null
    rm -f "$dir/$name.csr" "$dir/$name.ext"
}

setup() {
    if [ -f "$dir/ca.pem" ] && [ -f "$dir/wrong-name.pem" ] &&
        openssl x509 -checkend 86400 -noout -in "$dir/server.pem" >/dev/null 2>&1; then
        peer_log "ca: reusing $dir"
    else
        rm -rf "$dir"
        mkdir -p "$dir"
        openssl req -x509 -newkey rsa:2048 -nodes -days 30 -sha256 \
            -subj "/CN=WrenHollow Test CA" \
            -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
            -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
        make_cert server "DNS:localhost,IP:127.0.0.1,IP:::1"
        make_cert wrong-name "DNS:wrong.example"
        # Servers may run as another user (Dovecot as "dovecot"): keys readable to them
        # through their own copies, never by widening these.
        chmod 0600 "$dir"/*.key
    fi
    peer_write_env ca "CA_FILE=$dir/ca.pem" \
        "SERVER_CERT=$dir/server.pem" "SERVER_KEY=$dir/server.key" \
        "WRONG_NAME_CERT=$dir/wrong-name.pem" "WRONG_NAME_KEY=$dir/wrong-name.key"
}

case "${1:-}" in
setup) setup ;;
cleanup) ;;
*) peer_fail "usage: ca.sh setup|cleanup" ;;
esac
