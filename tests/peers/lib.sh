# Shared helpers of the peer scripts: where a peer lives, free loopback ports, the
# <name>.env file tests read, and starting and stopping a server as its own process group
# so that stopping it leaves nothing behind, even after a test crashed.
# Sourced by the scripts in this folder; expects WH_PEERS_DIR to be set.

set -euo pipefail

: "${WH_PEERS_DIR:?WH_PEERS_DIR must name the folder the test peers live in}"
PEERS_SRC="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
mkdir -p "$WH_PEERS_DIR"

peer_log() { echo "[peer] $*" >&2; }
peer_fail() { echo "[peer] error: $*" >&2; exit 1; }

# Debian's python3 has aiosmtpd; a python found first on PATH (pyenv) may not.
PEER_PYTHON=/usr/bin/python3

# Prints N free TCP ports on 127.0.0.1, one a line. The kernel hands out distinct
# ephemeral ports; a server that still loses a race fails to bind and is started again.
peer_free_ports() {
    "$PEER_PYTHON" - "$1" <<'PY'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    socks.append(s)
for s in socks:
    print(s.getsockname()[1])
    s.close()
PY
}

# peer_wait_port PORT SECONDS [PIDFILE]: succeeds once something accepts on
# 127.0.0.1:PORT; gives up early when the process group in PIDFILE has ended.
peer_wait_port() {
    local port=$1 deadline=$((SECONDS + $2)) pidfile=${3:-}
    while [ $SECONDS -lt $deadline ]; do
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
        if [ -n "$pidfile" ] && ! kill -0 -- "-$(cat "$pidfile")" 2>/dev/null; then return 1; fi
        sleep 0.1
    done
    return 1
}

# peer_spawn PIDFILE LOG COMMAND...: runs COMMAND in a new session (its own process
# group), detached from the caller's standard streams so CTest does not wait for it.
peer_spawn() {
    local pidfile=$1 log=$2
    shift 2
    setsid "$@" >"$log" 2>&1 </dev/null &
    local pid=$!
    echo "$pid" >"$pidfile"
    # The group exists only once the child has run setsid. Until then a check of the group
    # would take "not started yet" for "already ended", and a stop would miss the server.
    local _
    for _ in $(seq 250); do
        kill -0 -- "-$pid" 2>/dev/null && return 0
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.02
    done
}

# peer_kill PIDFILE: stops the process group recorded in PIDFILE (TERM, then KILL).
peer_kill() {
    local pidfile=$1 pid
    [ -f "$pidfile" ] || return 0
    pid=$(cat "$pidfile")
    if [ -n "$pid" ] && kill -0 -- "-$pid" 2>/dev/null; then
        kill -TERM -- "-$pid" 2>/dev/null || true
        for _ in $(seq 50); do
            kill -0 -- "-$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL -- "-$pid" 2>/dev/null || true
    fi
    rm -f "$pidfile"
}

# peer_write_env NAME KEY=value...: writes <WH_PEERS_DIR>/NAME.env whole (temporary file,
# then rename) so a reader never sees half a file.
peer_write_env() {
    local name=$1 tmp
    shift
    tmp="$WH_PEERS_DIR/.$name.env.tmp"
    printf '%s\n' "$@" >"$tmp"
    mv -f "$tmp" "$WH_PEERS_DIR/$name.env"
}

peer_is_root() { [ "$(id -u)" -eq 0 ]; }
