#!/usr/bin/env bash
# Installs everything, builds the shell and shows it doing its job with nothing but loopback: the test-site build
# (site https://studio.test) on a demo studio site of its own, in a private network (see scripts/demo/run-demo.sh).
# The demo page calls both commands and shows their answers; the "[bench] " lines flow on standard output; the
# site's update endpoint answers "no update". Without a display it starts its own Xvfb with openbox. Stop it by
# closing the window or with Ctrl+C.
#
#   scripts/run.sh            install, build and run the demo
#   scripts/run.sh --update   the same, and the site offers a signed update whose installer is a demo program that
#                             prints what it was started with: check, download, signature check and hand-off
#   ERVO_RUN_NO_SETUP=1 scripts/run.sh   skip the package installation
#   ERVO_RUN_BUILD_DIR=build/mine scripts/run.sh   build (Release) in another folder than the preset's build/release
#   ERVO_DEMO_SCREENSHOT=shot.png scripts/run.sh   save a picture of the window once both answers are in, then close it
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  "" | --update) ;;
  *) echo "usage: scripts/run.sh [--update]" >&2; exit 2 ;;
esac

[ -n "${ERVO_RUN_NO_SETUP:-}" ] || scripts/setup.sh
build_dir="${ERVO_RUN_BUILD_DIR:-build/release}"
if [ "$build_dir" = build/release ]; then
  cmake --preset release >/dev/null
else
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DERVO_BUILD_TESTS=ON >/dev/null
fi
cmake --build "$build_dir" --target ervo-studio-testsite -j "$(nproc)"

exec scripts/demo/run-demo.sh "$build_dir" "$@"
