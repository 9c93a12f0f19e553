#!/usr/bin/env bash
# gnome-keyring's Secret Service on a private D-Bus session bus, unlocked and headless.
#   keyring.sh setup   [NAME]   start it, write <NAME>.env (DBUS_SESSION_BUS_ADDRESS)
#   keyring.sh cleanup [NAME]   stop it
# Tests set DBUS_SESSION_BUS_ADDRESS from the env file before they talk to the Secret
# Service. The bus daemon, and every service it starts, sees only the private HOME and XDG
# folders below, never the developer's own keyring.
source "$(dirname "$0")/lib.sh"

name=${2:-keyring}
dir="$WH_PEERS_DIR/$name"
pidfile="$dir/server.pid"
password=keyring-password

bus_has_secrets() {
    DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus" dbus-send --session --print-reply \
        --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \
        string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"
}

setup() {
    peer_kill "$pidfile"
    rm -rf "$dir"
    mkdir -p "$dir"/{home,data,config,cache,runtime}
    chmod 0700 "$dir"/runtime
    env -i PATH="/usr/sbin:/usr/bin:/sbin:/bin" HOME="$dir/home" \
        XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache" \
        XDG_RUNTIME_DIR="$dir/runtime" LANG=C.UTF-8 \
        bash -c "$(declare -f peer_spawn); peer_spawn '$pidfile' '$dir/server.log' \
            bash '$PEERS_SRC/keyring_run.sh' '$dir/bus' '$password'"
    local deadline=$((SECONDS + 20))
    until bus_has_secrets; do
        if [ $SECONDS -ge $deadline ] || ! kill -0 -- "-$(cat "$pidfile")" 2>/dev/null; then
            cat "$dir/server.log" >&2 || true
            peer_kill "$pidfile"
            peer_fail "$name: the Secret Service did not start"
        fi
        sleep 0.1
    done
    peer_write_env "$name" "DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/bus" \
        "PASSWORD=$password" "HOME=$dir/home" "XDG_RUNTIME_DIR=$dir/runtime" \
        "LOG=$dir/server.log"
    peer_log "$name: Secret Service on unix:path=$dir/bus"
}

case "${1:-}" in
setup) setup ;;
cleanup) peer_kill "$pidfile"; rm -f "$WH_PEERS_DIR/$name.env" ;;
*) peer_fail "usage: keyring.sh setup|cleanup [NAME]" ;;
esac
