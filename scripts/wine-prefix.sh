#!/usr/bin/env bash
# A wine prefix for one run of the Windows test suite.
#
#   scripts/wine-prefix.sh create DIR   replaces DIR with a fresh prefix and leaves its wine server running
#   scripts/wine-prefix.sh stop DIR     ends that prefix's wine server (and only that one)
#
# A fresh prefix each run matters: wine copies the host's trusted roots into the prefix registry, so a test CA that
# one run trusted would stay trusted in the next. Mono and Gecko are not installed (nothing here needs them, and
# their installers would wait for a click). Wine's menu builder is off (entries of WINEDLLOVERRIDES are separated by
# ";"): it would write desktop entries, menus and icons for the prefix's shortcuts into the user's real home.
set -euo pipefail
action=${1:?create or stop}
dir=${2:?prefix folder}
export WINEPREFIX=$dir WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
case $action in
create)
  if [ -d "$dir" ]; then
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$dir"
  fi
  mkdir -p "$dir"
  # The persistent server outlives each test program, so that no test pays for its start; its streams are closed
  # so that it holds no pipe of the caller open.
  wineserver -p >/dev/null 2>&1 </dev/null
  wineboot -i >/dev/null 2>&1 </dev/null
  ;;
stop)
  [ -d "$dir" ] && wineserver -k >/dev/null 2>&1 </dev/null || true
  ;;
*)
  echo "wine-prefix.sh: unknown action $action" >&2
  exit 2
  ;;
esac
