#!/bin/sh
# Page-call round trips per second, the shell's bridge against a bare WebKitGTK handler, with the report lines
# going to /dev/null. Usage: bench/bridge/run.sh [BUILD_DIR] [CALLS] [ROUNDS]
set -eu
build="${1:-build/release}"
bench="$build/bench/bridge/ervo_bridge_round_trip"
[ -x "$bench" ] || cmake --build "$build" --target ervo_bridge_round_trip
runtime="$(mktemp -d)"
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR="$runtime" HOME="$runtime"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-nolisten tcp -screen 0 1600x1000x24" "$bench" "${2:-10000}" "${3:-5}" > /dev/null
fi
exec "$bench" "${2:-10000}" "${3:-5}" > /dev/null
