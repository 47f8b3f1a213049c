#!/usr/bin/env bash
# Writes the fuzzer's seeds: patches of its fixed base (update_delta_fuzzer.cpp's make_base) made by the zstd tool.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work" <<'PY'
import sys
base = bytes(((i * 2654435761) & 0xFFFFFFFF) >> 24 for i in range(64 * 1024))
edited = bytearray(base)
edited[30000:30004] = b"edit"
edited[1000:1000] = b"inserted text"
open(sys.argv[1] + "/base", "wb").write(base)
open(sys.argv[1] + "/edited", "wb").write(bytes(edited))
open(sys.argv[1] + "/short", "wb").write(b"a short artifact of its own, no base needed\n" * 3)
PY
zstd -qq -f -19 --patch-from="$work/base" "$work/edited" -o seeds/edit.zst
zstd -qq -f -19 --patch-from="$work/base" "$work/short" -o seeds/short.zst
zstd -qq -f -19 --no-check "$work/short" -o seeds/no-checksum.zst
