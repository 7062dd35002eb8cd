#!/usr/bin/env bash
# Runs a command where no Secret Service answers, in the way NORVANE_NO_KEYRING names; without it the command
# runs as it is, or, with NORVANE_WITH_KEYRING set, inside a private keyring session.
#   1 or no-bus: the session bus address names a socket that does not exist.
#   autolaunch: no bus address and no bus in the runtime folder, so the D-Bus library tries to start a bus
#     with dbus-launch, which is not on the PATH (a desktop without a session bus).
#   no-service: a private session bus on which no Secret Service runs and none can be started.
set -uo pipefail

# NORVANE_WITH_KEYRING asks for the opposite: a private keyring session.
if [ -n "${NORVANE_WITH_KEYRING:-}" ] && [ -z "${NORVANE_NO_KEYRING:-}" ]; then
  unset NORVANE_WITH_KEYRING
  exec "$(dirname "$0")/with_keyring.sh" "$@"
fi

case "${NORVANE_NO_KEYRING:-}" in
  "")
    exec "$@"
    ;;
  1 | no-bus)
    DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/norvane-no-bus exec "$@"
    ;;
  autolaunch)
    empty=$(mktemp -d)
    trap 'rm -rf "$empty"' EXIT
    # The library starts dbus-launch only with an X display named; none is opened. libdbus, which Qt's D-Bus
    # uses, forks for that start while the program's other threads allocate: under AddressSanitizer the child
    # could inherit the lock of the allocations' stack records held and wait on it for ever, so no allocation
    # stacks are recorded here. Without them the buffer libdbus keeps when the start fails cannot be told
    # from a leak of ours: the leak check is left to the other ways of running these tests.
    env -u DBUS_SESSION_BUS_ADDRESS DISPLAY=:norvane-none XDG_RUNTIME_DIR="$empty" PATH="$empty" \
      ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}malloc_context_size=0:detect_leaks=0" "$@"
    ;;
  no-service)
    config=$(mktemp)
    trap 'rm -f "$config"' EXIT
    # A session bus without service folders: nothing can be activated on it.
    cat >"$config" <<'CONFIG'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONFIG
    dbus-run-session --config-file="$config" -- "$@" 2> >(grep -v 'Failed to set fd limit' >&2)
    ;;
  *)
    echo "no_keyring.sh: unknown NORVANE_NO_KEYRING=$NORVANE_NO_KEYRING" >&2
    exit 2
    ;;
esac
