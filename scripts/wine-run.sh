#!/usr/bin/env bash
# CTest's cross emulator for the Windows build: runs a Windows program under wine and passes its exit status on.
# Inside the test suite ERVO_WINEPREFIX names the run's prefix (made by scripts/wine-prefix.sh); without it, a fresh
# prefix is made for this one program and removed afterwards.
#
#   scripts/wine-run.sh PROGRAM.exe [ARGUMENT...]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
if [ -n "${ERVO_WINEPREFIX:-}" ]; then
  export WINEPREFIX=$ERVO_WINEPREFIX
  exec wine "$@"
fi
prefix=$(mktemp -d "${TMPDIR:-/tmp}/ervo-wine.XXXXXX")
cleanup() {
  "$here/wine-prefix.sh" stop "$prefix"
  rm -rf "$prefix"
}
trap cleanup EXIT
trap 'exit 143' TERM INT
"$here/wine-prefix.sh" create "$prefix"
WINEPREFIX=$prefix wine "$@"
