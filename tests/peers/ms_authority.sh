#!/usr/bin/env bash
# The loopback stand-in for Microsoft's sign-in authority (ms_authority.py) as a shared peer,
# for servers that check its tokens (Dovecot's oauth2 passdb).
#   ms_authority.sh setup   [NAME]   start it, write <NAME>.env (URL, PORT, DIR)
#   ms_authority.sh cleanup [NAME]   stop it
source "$(dirname "$0")/lib.sh"

name=${2:-ms_authority}
dir="$WH_PEERS_DIR/$name"
pidfile="$dir/server.pid"

setup() {
    peer_kill "$pidfile"
    rm -rf "$dir"
    mkdir -p "$dir/state"
    peer_spawn "$pidfile" "$dir/server.log" "$PEER_PYTHON" -S "$PEERS_SRC/ms_authority.py" \
        --dir "$dir/state"
    local port="" _
    for _ in $(seq 200); do
        port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$dir/server.log" 2>/dev/null || true)
        [ -n "$port" ] && break
        sleep 0.05
    done
    [ -n "$port" ] && peer_wait_port "$port" 20 "$pidfile" || {
        cat "$dir/server.log" >&2 || true
        peer_kill "$pidfile"
        peer_fail "$name: the authority did not start"
    }
    peer_write_env "$name" "URL=http://127.0.0.1:$port" "PORT=$port" "DIR=$dir/state"
    peer_log "$name: sign-in authority on 127.0.0.1:$port"
}

case "${1:-}" in
setup) setup ;;
cleanup) peer_kill "$pidfile"; rm -f "$WH_PEERS_DIR/$name.env" ;;
*) peer_fail "usage: ms_authority.sh setup|cleanup [NAME]" ;;
esac
