#!/bin/sh
# Runs a Windows program under Wine in a fresh prefix of its own, on a private X display, and removes the
# prefix afterwards. No download is tried: Wine's .NET and HTML engines are switched off. The prefix gets a
# sans face for the faces Windows programs ask for (it has no fonts of its own); NORVANE_WINE_PATH names a
# Linux folder searched for DLLs. Booting a prefix costs Wine about 20 s of processor time, so
# `under_wine.sh --template DIR` boots one into DIR once and runs with NORVANE_WINE_TEMPLATE=DIR copy it.
set -eu
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
export WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all

# boot DIR: makes DIR a prefix with the sans face and waits until Wine has written it. A program that crashes
# there ends at once: Wine's debugger prints its backtrace and shows no dialog, which on the private display
# would wait for a click for ever.
boot() {
  WINEPREFIX="$1" "$wine" wineboot -i >/dev/null 2>&1
  fonts=/usr/share/fonts/truetype/dejavu
  {
    printf 'REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Wine\\WineDbg]\n"ShowCrashDialog"=dword:00000000\n\n'
    printf '[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug]\n"Auto"="1"\n\n'
    if [ -f "$fonts/DejaVuSans.ttf" ]; then
      cp "$fonts/DejaVuSans.ttf" "$fonts/DejaVuSans-Bold.ttf" "$1/drive_c/windows/Fonts/"
      printf '[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes]\n'
      for face in "MS Shell Dlg" "MS Shell Dlg 2" "Segoe UI" "Tahoma" "Microsoft Sans Serif" "Arial"; do
        printf '"%s"="DejaVu Sans"\n' "$face"
      done
    fi
  } >"$1/drive_c/prefix.reg"
  WINEPREFIX="$1" "$wine" regedit /S 'C:\prefix.reg' >/dev/null 2>&1
  WINEPREFIX="$1" "$wineserver" -w
}

if [ "${1:-}" = "--template" ]; then
  rm -rf "$2"
  mkdir -p "$2"
  boot "$2"
  exit 0
fi

# copy_template TEMPLATE PREFIX: the program images and tables Wine only maps and reads (nearly all of a prefix's
# 700 MB) are hard links to the template's, so that parallel tests do not fill a small disk with copies; every
# other file (the registry, ini files) is a copy of the prefix's own, since Wine rewrites some of them in place.
# Where the two folders lie on different file systems the whole template is copied.
copy_template() {
  if cp -al "$1/." "$2/" 2>/dev/null; then
    find "$2" -type f ! \( -iname '*.dll' -o -iname '*.exe' -o -iname '*.drv' -o -iname '*.sys' -o -iname '*.nls' \
      -o -iname '*.ocx' -o -iname '*.acm' -o -iname '*.cpl' -o -iname '*.tlb' -o -iname '*.ds' -o -iname '*.ttf' \
      -o -iname '*.msstyles' \) -exec sh -c 'for f; do cp -p "$f" "$f.own" && mv -f "$f.own" "$f"; done' sh {} +
  else
    rm -rf "$2"
    mkdir -p "$2"
    cp -a "$1/." "$2/"
  fi
}

if [ -n "${NORVANE_WINE_TEMPLATE:-}" ] && [ -f "$NORVANE_WINE_TEMPLATE/system.reg" ]; then
  template=$NORVANE_WINE_TEMPLATE
  # Beside the template, where hard links to it can be made.
  prefix=$(mktemp -d "$(dirname "$template")/norvane-wine-XXXXXX")
else
  template=
  prefix=$(mktemp -d "${TMPDIR:-/tmp}/norvane-wine-XXXXXX")
fi
xvfb=
cleanup() {
  WINEPREFIX="$prefix" "$wineserver" -k 2>/dev/null || true
  if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; fi
  rm -rf "$prefix"
}
trap cleanup EXIT
if [ -n "$template" ]; then
  copy_template "$template" "$prefix"
else
  boot "$prefix"
fi
export WINEPREFIX="$prefix"
if [ -n "${NORVANE_WINE_PATH:-}" ]; then
  export WINEPATH="Z:$(printf '%s' "$NORVANE_WINE_PATH" | tr / '\\')"
fi
# The X server picks a free display itself and names it once it listens: several of these run at once, and
# xvfb-run -a picks its number by looking at lock files, which two starts can both find free.
mkfifo "$prefix/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 2560x1600x24 3>"$prefix/display" >/dev/null 2>&1 &
xvfb=$!
display=
read -r display <"$prefix/display" || true
if [ -z "$display" ]; then
  echo "under_wine.sh: the X server did not start" >&2
  exit 1
fi
status=0
DISPLAY=":$display" "$wine" "$@" || status=$?
exit "$status"
