#!/bin/sh
# Runs a Windows program under Wine in a fresh prefix of its own, on a private X display, and removes the
# prefix afterwards. No download is tried: Wine's .NET and HTML engines are switched off.
set -eu
prefix=$(mktemp -d "${TMPDIR:-/tmp}/norvane-wine-XXXXXX")
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
cleanup() {
  WINEPREFIX="$prefix" "$wineserver" -k 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT
export WINEPREFIX="$prefix" WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
"$wine" wineboot -i >/dev/null 2>&1
"$wineserver" -w
xvfb-run -a -s "-screen 0 2560x1600x24" "$wine" "$@"
