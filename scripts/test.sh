#!/usr/bin/env bash
# Installs what is missing, checks the format of every source, builds the shell and its tests, lints the changed
# files (scripts/lint.py), and runs every test: the release build's suite (unit, loopback HTTPS and real-window tests
# under Xvfb), the Windows cross build's suite under wine, then the libFuzzer targets for a bounded time each.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
python3 scripts/lint.py format

cmake --preset release
cmake --build --preset release -j "$jobs"
python3 scripts/lint.py tidy --build build/release --jobs "$jobs"
ctest --preset release -j "$(( jobs < 8 ? jobs : 8 ))"

scripts/build-windows-deps.sh -j "$jobs"
scripts/restore-webview2-sdk.sh
cmake --preset windows
cmake --build --preset windows -j "$jobs"
ctest --preset windows -j "$(( jobs < 8 ? jobs : 8 ))"

cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
ctest --test-dir build/fuzz --output-on-failure -j "$(( jobs < 4 ? jobs : 4 ))"
