#!/usr/bin/env bash
# Runs a command inside its own D-Bus session with a throw-away, unlocked GNOME keyring (Secret
# Service with a default "login" collection), so tests never touch the user's keyring or each
# other's. Silent unless setting up fails. Exits with the command's exit code; 125 when the
# session or keyring could not be set up.
#
#   tests/session/with-keyring.sh COMMAND [ARG...]
set -euo pipefail

if (($# == 0)); then
  echo "usage: with-keyring.sh COMMAND [ARG...]" >&2
  exit 125
fi
for tool in dbus-run-session dbus-daemon dbus-send gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "with-keyring.sh: $tool not found" >&2
    exit 125
  fi
done

root=$(mktemp -d "${TMPDIR:-/tmp}/with-keyring.XXXXXX")
# Processes that the tests left behind (WebKit helpers winding down, detached clean-ups) may
# still write into the scratch tree for a moment: wait for them before removing it.
remove_root() {
  for _ in $(seq 100); do
    # An empty environment, or grep would find its own.
    if ! env -i grep -qlsF "$root" /proc/[0-9]*/environ 2>/dev/null; then
      break
    fi
    sleep 0.1
  done
  rm -rf "$root"
}
trap remove_root EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -p "$root/home" "$root/data" "$root/config" "$root/cache" "$root/tmp"
mkdir -m 0700 "$root/runtime"
# Set before the bus starts, so that the bus and every service it starts (the keyring, the
# accessibility bus) write into the scratch tree, never into the real home. Scratch folders of
# the tests (TMPDIR) live there too and go with it.
export HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config"
export XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/runtime" TMPDIR="$root/tmp"

# dbus-daemon reports harmless trouble (e.g. raising the fd limit) on stderr; keep it in a log.
cat >"$root/dbus-daemon" <<EOF
#!/bin/sh
exec $(command -v dbus-daemon) "\$@" 2>>"$root/dbus-daemon.log"
EOF
chmod +x "$root/dbus-daemon"

# Runs inside the private session: $1 is the scratch root, the rest is the command.
# shellcheck disable=SC2016  # expanded by the inner shell
inner='
set -uo pipefail
root=$1
shift
unset GNOME_KEYRING_CONTROL GNOME_KEYRING_PID SSH_AUTH_SOCK

# A non-empty password makes the daemon create and unlock the login collection without a prompt.
printf %s throwaway-keyring-password |
  gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$root/keyring.env" 2>"$root/keyring.log" &
keyring=$!
stop_keyring() {
  kill "$keyring" 2>/dev/null
  wait "$keyring" 2>/dev/null
}
trap stop_keyring EXIT

bus_call() {
  dbus-send --session --print-reply=literal --reply-timeout=2000 "$@" 2>/dev/null
}
# Ready once the service owns its name and the "default" alias names a collection; asking for the
# name before it is owned would have D-Bus start a second daemon.
# A hang limit, not a speed target: a loaded machine may take a while to start the daemon.
ready=0
for _ in $(seq 1200); do
  if ! kill -0 "$keyring" 2>/dev/null; then
    break
  fi
  if bus_call --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q true; then
    alias=$(bus_call --dest=org.freedesktop.secrets /org/freedesktop/secrets \
      org.freedesktop.Secret.Service.ReadAlias string:default | tr -d "[:space:]")
    if [ -n "$alias" ] && [ "$alias" != "/" ]; then
      ready=1
      break
    fi
  fi
  sleep 0.05
done
if [ "$ready" != 1 ]; then
  echo "with-keyring.sh: gnome-keyring-daemon did not come up" >&2
  cat "$root/keyring.log" "$root/dbus-daemon.log" >&2 2>/dev/null
  exit 125
fi
while IFS= read -r line; do
  case "$line" in
    [A-Z_]*=*) export "$line" ;;
  esac
done <"$root/keyring.env"

"$@"
status=$?
trap - EXIT
stop_keyring
exit "$status"
'

set +e
dbus-run-session --dbus-daemon="$root/dbus-daemon" -- bash -c "$inner" with-keyring "$root" "$@"
status=$?
set -e
exit "$status"
