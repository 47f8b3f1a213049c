#!/bin/bash
# Download + verify of a 256 MiB artifact from a loopback HTTPS server by the update path, beside
# `curl -o /dev/null` of the same file followed by `b2sum` of it, in one run. Prints the throughput of both, their
# ratio, and the update path's peak RSS against the artifact size.
#
#   with-test-net -- download_verify.sh DRIVER [SIZE_MIB]
#
# Goals: ratio >= 1.0; peak RSS <= 1.1 x artifact + 30 MB.
set -euo pipefail
driver="$1"
size_mib="${2:-256}"
: "${ERVO_TEST_ADDR:?run inside with-test-net}"

work="$(mktemp -d /tmp/ervo-bench-install.XXXXXX)"
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

artifact="$work/artifact.bin"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$artifact"
minisign -G -W -p "$work/bench.pub" -s "$work/bench.key" >/dev/null
minisign -S -s "$work/bench.key" -m "$artifact" -x "$work/artifact.minisig" -t "version:0.2.0" >/dev/null
pubkey="$(base64 -w0 "$work/bench.pub")"
signature="$(base64 -w0 "$work/artifact.minisig")"

printf '{"/artifact.bin": {"body_file": "%s"}}' "$artifact" >"$work/routes.json"
python3 "$ERVO_TEST_SUPPORT_DIR/https_server.py" --routes "$work/routes.json" --bind "$ERVO_TEST_ADDR" --port 443 \
  --cert "$ERVO_TEST_CA_DIR/server.pem" --key "$ERVO_TEST_CA_DIR/server.key" >"$work/port" &
server_pid=$!
for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.1; done
url="https://studio.test/artifact.bin"

# One warm-up transfer each, so that neither side pays for a cold page cache.
curl -s -o /dev/null "$url"

now() { date +%s.%N; }
t0=$(now)
curl -s -o /dev/null "$url"
tc=$(now)
b2sum "$artifact" >/dev/null
t1=$(now)
result="$("$driver" "$url" "$pubkey" "$signature" 0.2.0)" || true
t2=$(now)

python3 - "$t0" "$t1" "$t2" "$size_mib" "$result" "$tc" <<'PY'
import json, sys
t0, t1, t2, size_mib = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
result = json.loads(sys.argv[5])
tc = float(sys.argv[6])
size = size_mib * 1024 * 1024
if not result["ok"]:
    sys.exit("update path failed: " + result["message"])
baseline = t1 - t0
ours = result["seconds"]
rss = result["max_rss_kib"] * 1024
limit = 1.1 * size + 30e6
print(f"artifact                      {size_mib} MiB")
print(f"curl -o /dev/null + b2sum     {baseline:.3f} s   {size / baseline / 2**20:.1f} MiB/s   "
      f"(curl {tc - t0:.3f} s, b2sum {t1 - tc:.3f} s)")
print(f"update path download+verify   {ours:.3f} s   {size / ours / 2**20:.1f} MiB/s   (process wall {t2 - t1:.3f} s)")
print(f"ratio (ours / baseline)       {baseline / ours:.2f}   goal >= 1.0")
print(f"peak RSS                      {rss / 1e6:.1f} MB = {rss / size:.3f} x artifact   "
      f"goal <= {limit / 1e6:.1f} MB")
PY
