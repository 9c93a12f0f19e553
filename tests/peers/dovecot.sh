#!/usr/bin/env bash
# A private Dovecot IMAP server on loopback for the tests.
#   dovecot.sh setup   [NAME [IMAP_CAPABILITY [OAUTH2_PEER]]]   start it, write <NAME>.env
#   dovecot.sh cleanup [NAME]                     stop it
# NAME (default "dovecot") names the instance: its folder <peers>/<NAME> and its env file.
# IMAP_CAPABILITY, when given, replaces the announced capabilities (a variant without MOVE
# or UIDPLUS to exercise fallbacks), e.g. "IMAP4rev1 LITERAL+ SASL-IR LOGIN-REFERRALS ID
# ENABLE IDLE SORT THREAD=REFERENCES NAMESPACE UNSELECT SPECIAL-USE UIDPLUS".
# IMAP_CAPABILITY "default" keeps Dovecot's own. OAUTH2_PEER, when given, names the sign-in authority peer (ms_authority.sh) whose
# introspection endpoint vouches for XOAUTH2 and OAUTHBEARER sign-ins; passwords still work.
#
# Dovecot's login processes refuse to run as root, so as root the whole server runs as the
# packaged "dovecot" user; a developer's own account runs it as themselves. Either way the
# server, its configuration, state, mail, sockets, logs and certificate copies live in a
# fresh folder of its own under the system's temporary folder, owned by that user: the
# checkout may sit in a private folder (root's home, mode 0700) the "dovecot" user cannot
# enter. <WH_PEERS_DIR>/<NAME>.dir records where, for cleanup and the next setup.
source "$(dirname "$0")/lib.sh"

name=${2:-dovecot}
capability=${3:-}
[ "$capability" = default ] && capability=""
oauth2_peer=${4:-}
pointer="$WH_PEERS_DIR/$name.dir"
runtime_root="${TMPDIR:-/tmp}"
dir=""
[ -f "$pointer" ] && dir=$(cat "$pointer")
pidfile() { echo "$dir/server.pid"; }

if peer_is_root; then
    run_user=dovecot
    as_user=(runuser -u dovecot --)
else
    run_user=$(id -un)
    as_user=()
fi
run_uid=$(id -u "$run_user")
run_group=$(id -gn "$run_user")

# Test accounts: address-like names at the reserved test domain, {PLAIN} passwords.
users=("alice@wrenhollow.test:alice-password" "bob@wrenhollow.test:bob-password")

write_config() { # imap-port imaps-port
    local dh=""
    [ -f /usr/share/dovecot/dh.pem ] && dh="ssl_dh = </usr/share/dovecot/dh.pem"
    : >"$dir/users"
    local entry user pass
    for entry in "${users[@]}"; do
        user=${entry%%:*}
        pass=${entry#*:}
        echo "$user:{PLAIN}$pass:$run_uid:$(id -g "$run_user")::$dir/home/$user::" >>"$dir/users"
    done
    cat >"$dir/dovecot.conf" <<CONF
# Written by tests/peers/dovecot.sh for one test run.
instance_name = wh-$name
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/log/dovecot.log
info_log_path = $dir/log/dovecot.log
protocols = imap
listen = 127.0.0.1

default_internal_user = $run_user
default_internal_group = $run_group
default_login_user = $run_user
first_valid_uid = $run_uid
last_valid_uid = $run_uid

ssl = yes
ssl_cert = <$dir/certs/server.pem
ssl_key = <$dir/certs/server.key
ssl_min_protocol = TLSv1.2
$dh

disable_plaintext_auth = no
auth_mechanisms = plain login$( [ -n "$oauth2_peer" ] && echo " xoauth2 oauthbearer" )
auth_failure_delay = 0
$( [ -n "$oauth2_peer" ] && printf 'passdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n  args = %s\n}\n' "$dir/dovecot-oauth2.conf.ext" )
passdb {
  driver = passwd-file
  args = scheme=PLAIN $dir/users
}
userdb {
  driver = passwd-file
  args = $dir/users
}

mail_location = maildir:~/Maildir
# Without inotify (or with its instances used up by parallel tests) IDLE falls back to
# polling the mailbox; keep that poll short so watch tests do not wait half a minute.
mailbox_idle_check_interval = 1 secs
namespace inbox {
  inbox = yes
  separator = /
  mailbox Drafts {
    special_use = \\Drafts
    auto = subscribe
  }
  mailbox Sent {
    special_use = \\Sent
    auto = subscribe
  }
  mailbox Trash {
    special_use = \\Trash
    auto = subscribe
  }
  mailbox Junk {
    special_use = \\Junk
    auto = subscribe
  }
  mailbox Archive {
    special_use = \\Archive
    auto = subscribe
  }
}

protocol imap {
  # Parallel test suites sign in many times at once from the same address.
  mail_max_userip_connections = 1000
$( [ -n "$capability" ] && echo "  imap_capability = $capability" )
}

service imap-login {
  chroot =
  inet_listener imap {
    address = 127.0.0.1
    port = $1
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = $2
    ssl = yes
  }
}
service imap {
  process_limit = 1000
}
service anvil {
  chroot =
}
service auth {
  user = $run_user
}
service auth-worker {
  user = $run_user
}
service stats {
  chroot =
}
CONF
}

stop() {
    [ -n "$dir" ] && peer_kill "$(pidfile)"
    return 0
}

# Removes the run-time folder of the last setup; only ever one this script made.
remove_runtime() {
    case "$dir" in
    "$runtime_root"/wh-peer-"$name".*) rm -rf -- "$dir" ;;
    esac
    rm -f "$pointer"
    dir=""
}

write_oauth2_config() {
    [ -n "$oauth2_peer" ] || return 0
    local env="$WH_PEERS_DIR/$oauth2_peer.env"
    [ -f "$env" ] || peer_fail "the $oauth2_peer peer must be set up first"
    local url
    url=$(sed -n 's/^URL=//p' "$env")
    cat >"$dir/dovecot-oauth2.conf.ext" <<CONF
introspection_mode = post
introspection_url = $url/introspect
force_introspection = yes
username_attribute = username
active_attribute = active
active_value = true
CONF
}

start_once() { # imap-port imaps-port
    write_config "$1" "$2"
    write_oauth2_config
    rm -f "$dir/log/dovecot.log"
    peer_spawn "$(pidfile)" "$dir/log/master.out" "${as_user[@]}" dovecot -c "$dir/dovecot.conf" -F
    peer_wait_port "$1" 20 "$(pidfile)" && peer_wait_port "$2" 20 "$(pidfile)"
}

setup() {
    stop
    local ca_env="$WH_PEERS_DIR/ca.env"
    [ -f "$ca_env" ] || peer_fail "the ca peer must be set up first"
    # shellcheck disable=SC1090
    source "$ca_env"
    remove_runtime
    dir=$(mktemp -d "$runtime_root/wh-peer-$name.XXXXXX")
    chmod 0755 "$dir"
    echo "$dir" >"$pointer"
    mkdir -p "$dir"/{run,state,log,certs,home}
    cp "$SERVER_CERT" "$dir/certs/server.pem"
    cp "$SERVER_KEY" "$dir/certs/server.key"
    chmod 0600 "$dir/certs/server.key"
    local entry
    for entry in "${users[@]}"; do mkdir -p "$dir/home/${entry%%:*}"; done
    peer_is_root && chown -R "$run_user:$run_group" "$dir"

    local attempt ports
    for attempt in 1 2 3; do
        mapfile -t ports < <(peer_free_ports 2)
        if start_once "${ports[0]}" "${ports[1]}"; then
            cat >"$dir/doveadm" <<WRAP
#!/bin/sh
# doveadm against this test instance, run as the user that owns its mail.
exec ${as_user[*]} doveadm -c "$dir/dovecot.conf" "\$@"
WRAP
            chmod 0755 "$dir/doveadm"
            peer_write_env "$name" "HOST=127.0.0.1" \
                "IMAP_PORT=${ports[0]}" "IMAPS_PORT=${ports[1]}" \
                "USER=${users[0]%%:*}" "PASSWORD=${users[0]#*:}" \
                "USER2=${users[1]%%:*}" "PASSWORD2=${users[1]#*:}" \
                "DOVEADM=$dir/doveadm" "CONF=$dir/dovecot.conf" "DIR=$dir" \
                "LOG=$dir/log/dovecot.log"
            peer_log "$name: IMAP on 127.0.0.1:${ports[0]} (STARTTLS), IMAPS on 127.0.0.1:${ports[1]}"
            return 0
        fi
        peer_log "$name: attempt $attempt did not come up:"
        cat "$dir/log/master.out" "$dir/log/dovecot.log" >&2 || true
        stop
    done
    peer_fail "$name: Dovecot did not start"
}

case "${1:-}" in
setup) setup ;;
cleanup) stop; remove_runtime; rm -f "$WH_PEERS_DIR/$name.env" ;;
*) peer_fail "usage: dovecot.sh setup|cleanup [NAME [IMAP_CAPABILITY]]" ;;
esac
