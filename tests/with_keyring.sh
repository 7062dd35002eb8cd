#!/usr/bin/env bash
# Runs a command in a private D-Bus session with a keyring of its own, unlocked by a throwaway password, and a
# HOME of its own; both are stopped and removed afterwards. With NORVANE_NO_KEYRING set the command runs where
# no Secret Service can answer, in the way no_keyring.sh describes.
set -uo pipefail

if [ -n "${NORVANE_NO_KEYRING:-}" ]; then
  exec "$(dirname "$0")/no_keyring.sh" "$@"
fi
if [ -z "${NORVANE_KEYRING_SESSION:-}" ]; then
  export NORVANE_KEYRING_SESSION=1
  exec dbus-run-session -- "$0" "$@" 2> >(grep -v 'Failed to set fd limit' >&2)
fi

home=$(mktemp -d)
keyring_pid=
cleanup() {
  if [ -n "$keyring_pid" ]; then
    kill "$keyring_pid" 2>/dev/null
    wait "$keyring_pid" 2>/dev/null
  fi
  rm -rf "$home"
}
trap cleanup EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"

printf 'throwaway' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
keyring_pid=$!
for _ in $(seq 1 200); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    break
  fi
  sleep 0.02
done

"$@"
