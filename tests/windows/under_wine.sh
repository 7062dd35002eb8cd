#!/bin/sh
# Runs a Windows program under Wine in a fresh prefix of its own, on a private X display, and removes the
# prefix afterwards. No download is tried: Wine's .NET and HTML engines are switched off. The prefix gets a
# sans face for the faces Windows programs ask for (it has no fonts of its own); NORVANE_WINE_PATH names a
# Linux folder searched for DLLs.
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
fonts=/usr/share/fonts/truetype/dejavu
if [ -f "$fonts/DejaVuSans.ttf" ]; then
  cp "$fonts/DejaVuSans.ttf" "$fonts/DejaVuSans-Bold.ttf" "$prefix/drive_c/windows/Fonts/"
  {
    printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes]\n'
    for face in "MS Shell Dlg" "MS Shell Dlg 2" "Segoe UI" "Tahoma" "Microsoft Sans Serif" "Arial"; do
      printf '"%s"="DejaVu Sans"\n' "$face"
    done
  } >"$prefix/drive_c/fonts.reg"
  "$wine" regedit /S 'C:\fonts.reg' >/dev/null 2>&1
fi
if [ -n "${NORVANE_WINE_PATH:-}" ]; then
  export WINEPATH="Z:$(printf '%s' "$NORVANE_WINE_PATH" | tr / '\\')"
fi
"$wineserver" -w
xvfb-run -a -s "-screen 0 2560x1600x24" "$wine" "$@"
