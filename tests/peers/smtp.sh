#!/usr/bin/env bash
# An SMTP server (aiosmtpd) on loopback for the tests.
#   smtp.sh setup   [NAME [OAUTH2_PEER]]   start it, write <NAME>.env
#   smtp.sh cleanup [NAME]   stop it
# SMTP_PORT offers STARTTLS (AUTH PLAIN/LOGIN only once secured), SMTPS_PORT is TLS from
# the first byte. Received messages land in MAIL_DIR (read them with
# wh::test::captured_mail). The accounts are the Dovecot peer's, so one test account can
# both receive and send. With OAUTH2_PEER (ms_authority.sh) it also takes XOAUTH2 sign-ins
# whose tokens that authority vouches for.
source "$(dirname "$0")/lib.sh"

name=${2:-smtp}
oauth2_peer=${3:-}
dir="$WH_PEERS_DIR/$name"
pidfile="$dir/server.pid"
size_limit=1048576
users=("alice@wrenhollow.test:alice-password" "bob@wrenhollow.test:bob-password")

setup() {
    peer_kill "$pidfile"
    local ca_env="$WH_PEERS_DIR/ca.env"
    [ -f "$ca_env" ] || peer_fail "the ca peer must be set up first"
    # shellcheck disable=SC1090
    source "$ca_env"
    rm -rf "$dir"
    mkdir -p "$dir/mail"
    local user_args=() entry
    for entry in "${users[@]}"; do user_args+=(--user "$entry"); done
    if [ -n "$oauth2_peer" ]; then
        [ -f "$WH_PEERS_DIR/$oauth2_peer.env" ] || peer_fail "the $oauth2_peer peer must be set up first"
        user_args+=(--oauth2-introspect "$(sed -n 's/^URL=//p' "$WH_PEERS_DIR/$oauth2_peer.env")/introspect")
    fi

    local attempt ports
    for attempt in 1 2 3; do
        mapfile -t ports < <(peer_free_ports 2)
        peer_spawn "$pidfile" "$dir/server.log" "$PEER_PYTHON" "$PEERS_SRC/smtp_server.py" \
            --starttls-port "${ports[0]}" --tls-port "${ports[1]}" \
            --cert "$SERVER_CERT" --key "$SERVER_KEY" --mail-dir "$dir/mail" \
            --size-limit "$size_limit" "${user_args[@]}"
        if peer_wait_port "${ports[0]}" 20 "$pidfile" && peer_wait_port "${ports[1]}" 20 "$pidfile"; then
            peer_write_env "$name" "HOST=127.0.0.1" \
                "SMTP_PORT=${ports[0]}" "SMTPS_PORT=${ports[1]}" \
                "USER=${users[0]%%:*}" "PASSWORD=${users[0]#*:}" \
                "USER2=${users[1]%%:*}" "PASSWORD2=${users[1]#*:}" \
                "SIZE_LIMIT=$size_limit" "MAIL_DIR=$dir/mail" "LOG=$dir/server.log"
            peer_log "$name: SMTP on 127.0.0.1:${ports[0]} (STARTTLS), SMTPS on 127.0.0.1:${ports[1]}"
            return 0
        fi
        peer_log "$name: attempt $attempt did not come up:"
        cat "$dir/server.log" >&2 || true
        peer_kill "$pidfile"
    done
    peer_fail "$name: the SMTP server did not start"
}

case "${1:-}" in
setup) setup ;;
cleanup) peer_kill "$pidfile"; rm -f "$WH_PEERS_DIR/$name.env" ;;
*) peer_fail "usage: smtp.sh setup|cleanup [NAME]" ;;
esac
