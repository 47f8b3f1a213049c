#!/bin/bash
# The update path's artifact download (streamed into a file of a fresh update folder, hashed on the way, verified
# from the file) beside `curl -o FILE` of the same artifact from the same loopback HTTPS server, in one run, for each
# size. Prints the throughput of both, their ratio and the update path's peak RSS; "ED" is minisign's default
# (prehashed) signature, "Ed" the legacy one over the bytes themselves (verified through the mapped file).
#
#   with-test-net -- download_verify.sh DRIVER [SIZE_MIB...]      (default sizes: 256 1024)
#
# Goals: ratio >= 1.0 (hashing and writing hidden behind the network); peak RSS <= 64 MB for "ED", whatever the size.
set -euo pipefail
driver="$1"
shift
sizes=("$@")
[[ ${#sizes[@]} -gt 0 ]] || sizes=(256 1024)
: "${ERVO_TEST_ADDR:?run inside with-test-net}"

work="$(mktemp -d /tmp/ervo-bench-install.XXXXXX)"
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

minisign -G -W -p "$work/bench.pub" -s "$work/bench.key" >/dev/null
pubkey="$(base64 -w0 "$work/bench.pub")"
printf '{"/artifact.bin": {"body_file": "%s"}}' "$work/artifact.bin" >"$work/routes.json"
python3 "$ERVO_TEST_SUPPORT_DIR/https_server.py" --routes "$work/routes.json" --bind "$ERVO_TEST_ADDR" --port 443 \
  --cert "$ERVO_TEST_CA_DIR/server.pem" --key "$ERVO_TEST_CA_DIR/server.key" >"$work/port" &
server_pid=$!
for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.1; done
url="https://studio.test/artifact.bin"
mkdir -p "$work/tmp"
now() { date +%s.%N; }

for size_mib in "${sizes[@]}"; do
  head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/artifact.bin"
  for algorithm in ED Ed; do
    legacy=()
    [[ "$algorithm" == Ed ]] && legacy=(-l)
    minisign -S "${legacy[@]}" -s "$work/bench.key" -m "$work/artifact.bin" -x "$work/artifact.minisig" \
      -t "version:0.2.0" >/dev/null
    signature="$(base64 -w0 "$work/artifact.minisig")"
    # One warm-up transfer, so that neither side pays for a cold page cache; each copy is removed before the next.
    # Then three rounds, curl and the update path in turn; the best of each counts (the machine is shared).
    curl -s -o "$work/curl.out" "$url"
    rm -f "$work/curl.out"
    rounds=()
    for _ in 1 2 3; do
      t0=$(now)
      curl -s -o "$work/curl.out" "$url"
      t1=$(now)
      rm -f "$work/curl.out"
      rounds+=("$(python3 -c "print($t1 - $t0)")" "$(TMPDIR="$work/tmp" "$driver" "$url" "$pubkey" "$signature" 0.2.0 || true)")
    done
    python3 - "$size_mib" "$algorithm" "${rounds[@]}" <<'PY'
import json, sys
size_mib, algorithm = int(sys.argv[1]), sys.argv[2]
pairs = [(float(sys.argv[i]), json.loads(sys.argv[i + 1])) for i in range(3, len(sys.argv), 2)]
size = size_mib * 1024 * 1024
for _, result in pairs:
    if not result["ok"]:
        sys.exit("update path failed: " + result["message"])
curl = min(seconds for seconds, _ in pairs)
ours = min(result["seconds"] for _, result in pairs)
rss = max(result["max_rss_kib"] for _, result in pairs) * 1024
goal = "   goal <= 64 MB" if algorithm == "ED" else ""
print(f"{size_mib:5d} MiB {algorithm}: curl -o FILE {curl:.3f} s ({size / curl / 2**20:.0f} MiB/s), update path "
      f"{ours:.3f} s ({size / ours / 2**20:.0f} MiB/s), ratio {curl / ours:.2f} (goal >= 1.0), "
      f"peak RSS {rss / 1e6:.1f} MB{goal}")
PY
    if [[ -n "$(ls -A "$work/tmp")" ]]; then echo "the update path left files behind" >&2; exit 1; fi
  done
done
