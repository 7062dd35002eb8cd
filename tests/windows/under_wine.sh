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

# boot DIR: makes DIR a prefix with the sans face and waits until Wine has written it.
boot() {
  WINEPREFIX="$1" "$wine" wineboot -i >/dev/null 2>&1
  fonts=/usr/share/fonts/truetype/dejavu
  if [ -f "$fonts/DejaVuSans.ttf" ]; then
    cp "$fonts/DejaVuSans.ttf" "$fonts/DejaVuSans-Bold.ttf" "$1/drive_c/windows/Fonts/"
    {
      printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes]\n'
      for face in "MS Shell Dlg" "MS Shell Dlg 2" "Segoe UI" "Tahoma" "Microsoft Sans Serif" "Arial"; do
        printf '"%s"="DejaVu Sans"\n' "$face"
      done
    } >"$1/drive_c/fonts.reg"
    WINEPREFIX="$1" "$wine" regedit /S 'C:\fonts.reg' >/dev/null 2>&1
  fi
  WINEPREFIX="$1" "$wineserver" -w
}

if [ "${1:-}" = "--template" ]; then
  rm -rf "$2"
  mkdir -p "$2"
  boot "$2"
  exit 0
fi

prefix=$(mktemp -d "${TMPDIR:-/tmp}/norvane-wine-XXXXXX")
cleanup() {
  WINEPREFIX="$prefix" "$wineserver" -k 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT
if [ -n "${NORVANE_WINE_TEMPLATE:-}" ] && [ -f "$NORVANE_WINE_TEMPLATE/system.reg" ]; then
  cp -a "$NORVANE_WINE_TEMPLATE/." "$prefix/"
else
  boot "$prefix"
fi
export WINEPREFIX="$prefix"
if [ -n "${NORVANE_WINE_PATH:-}" ]; then
  export WINEPATH="Z:$(printf '%s' "$NORVANE_WINE_PATH" | tr / '\\')"
fi
xvfb-run -a -s "-screen 0 2560x1600x24" "$wine" "$@"
