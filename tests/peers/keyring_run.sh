#!/usr/bin/env bash
# Runs inside the keyring peer's own session (see keyring.sh): a private D-Bus session bus
# and gnome-keyring's Secret Service on it, unlocked with the password on stdin. Both stay
# in this process group, so stopping the group stops them both.
set -euo pipefail
bus_socket=$1
password=$2

dbus-daemon --session --nofork --nopidfile --address="unix:path=$bus_socket" &
for _ in $(seq 100); do
    [ -S "$bus_socket" ] && break
    sleep 0.05
done
export DBUS_SESSION_BUS_ADDRESS="unix:path=$bus_socket"
printf '%s' "$password" |
    gnome-keyring-daemon --foreground --unlock --components=secrets \
        --control-directory="$XDG_RUNTIME_DIR/keyring" &
wait
