#!/bin/bash
# The whole update of a large ZIP artifact as the shell runs it, in the real update helper (lock, check, download,
# signature check as the bytes arrive, extraction read from the file in pieces, installer start), beside
# `curl -o FILE` + `minisign -Vm FILE` + `unzip` of the same artifact from the same loopback HTTPS server. Both are
# timed the same way, from outside, round after round in turn; the helper's peak resident size is the kernel's
# VmHWM, read just before the installer starts. "ED" is minisign's default (prehashed) signature, "Ed" the legacy one
# over the bytes themselves.
#
#   with-test-net -- download_verify.sh DRIVER HELPER [SIZE_MIB...]      (default size: 1024)
#
# Goals: time ratio (update / curl + minisign + unzip) <= 1.0; helper peak RSS <= 64 MB, whatever the size.
set -euo pipefail
driver="$1"
helper="$2"
shift 2
sizes=("$@")
[[ ${#sizes[@]} -gt 0 ]] || sizes=(1024)
rounds=${ERVO_BENCH_ROUNDS:-3}
: "${ERVO_TEST_ADDR:?run inside with-test-net}"

work="$(mktemp -d "${ERVO_BENCH_DIR:-/var/tmp}/ervo-bench-install.XXXXXX")"
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

minisign -G -W -p "$work/bench.pub" -s "$work/bench.key" >/dev/null
pubkey="$(base64 -w0 "$work/bench.pub")"
url="https://studio.test/artifact.zip"
endpoint="https://studio.test/latest.json"
write_routes() {  # SIGNATURE_BASE64
  python3 - "$work" "$url" "$1" <<'PY'
import json, os, sys
work, url, signature = sys.argv[1:4]
routes = {"/artifact.zip": {"body_file": os.path.join(work, "artifact.zip")},
          "/latest.json": {"json": {"version": "0.2.0", "notes": "bench", "pub_date": "2026-12-01T10:00:00Z",
                                    "url": url, "signature": signature}}}
with open(os.path.join(work, "routes.json.part"), "w") as out:
    json.dump(routes, out)
os.replace(os.path.join(work, "routes.json.part"), os.path.join(work, "routes.json"))
PY
}
write_routes ""
python3 "$ERVO_TEST_SUPPORT_DIR/https_server.py" --routes "$work/routes.json" --bind "$ERVO_TEST_ADDR" --port 443 \
  --cert "$ERVO_TEST_CA_DIR/server.pem" --key "$ERVO_TEST_CA_DIR/server.key" >"$work/port" &
server_pid=$!
for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.1; done
mkdir -p "$work/tmp" "$work/run" "$work/home"
chmod 700 "$work/run"
now() { date +%s.%N; }

run_update() {  # prints "SECONDS JSON"
  local t0 t1 result
  t0=$(now)
  result="$(env TMPDIR="$work/tmp" XDG_RUNTIME_DIR="$work/run" HOME="$work/home" XDG_DATA_HOME="$work/home/data" \
    XDG_CACHE_HOME="$work/home/cache" "$driver" "$helper" "$endpoint" "$pubkey" || true)"
  t1=$(now)
  # The handed-off folder stays for its installer; the next round starts from nothing.
  rm -rf "$work/tmp/"* "$work/tmp/".[!.]* 2>/dev/null || true
  echo "$(python3 -c "print($t1 - $t0)") $result"
}

run_tools() {  # prints SECONDS
  local t0 t1
  t0=$(now)
  curl -s -o "$work/curl.zip" "$url"
  minisign -Vm "$work/curl.zip" -x "$work/artifact.zip.minisig" -p "$work/bench.pub" -q
  unzip -q -o "$work/curl.zip" -d "$work/unzipped"
  t1=$(now)
  rm -rf "$work/curl.zip" "$work/unzipped"
  python3 -c "print($t1 - $t0)"
}

for size_mib in "${sizes[@]}"; do
  # An installer script that ends before the padding it carries; stored, so that extraction writes every byte.
  python3 - "$work/artifact.zip" "$size_mib" <<'PY'
import os, sys, zipfile
path, size_mib = sys.argv[1], int(sys.argv[2])
with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as archive:
    info = zipfile.ZipInfo("installer.exe", date_time=(2026, 1, 1, 0, 0, 0))
    info.external_attr = 0o100755 << 16
    with archive.open(info, "w", force_zip64=True) as entry:
        entry.write(b"#!/bin/sh\nexit 0\n")
        block = os.urandom(1 << 20)
        for _ in range(size_mib):
            entry.write(block)
PY
  for algorithm in ED Ed; do
    legacy=()
    [[ "$algorithm" == Ed ]] && legacy=(-l)
    minisign -S "${legacy[@]}" -s "$work/bench.key" -m "$work/artifact.zip" -x "$work/artifact.zip.minisig" \
      -t "version:0.2.0" >/dev/null
    write_routes "$(base64 -w0 "$work/artifact.zip.minisig")"
    sleep 0.5  # the server reads its routes again
    # One warm-up of each, so that neither pays for a cold page cache; then rounds in turn.
    run_tools >/dev/null
    run_update >/dev/null
    results=()
    for _ in $(seq "$rounds"); do
      results+=("$(run_tools)" "$(run_update)")
    done
    python3 - "$size_mib" "$algorithm" "${results[@]}" <<'PY'
import json, statistics, sys
size_mib, algorithm = int(sys.argv[1]), sys.argv[2]
tools, ours, peaks = [], [], []
for i in range(3, len(sys.argv), 2):
    tools.append(float(sys.argv[i]))
    seconds, result = sys.argv[i + 1].split(" ", 1)
    result = json.loads(result)
    if not result["ok"]:
        sys.exit("the update failed: " + result["message"])
    ours.append(float(seconds))
    peaks.append(result["helper_vm_hwm_kib"])
best_tools, best_ours = min(tools), min(ours)
print(f"{size_mib:5d} MiB {algorithm}: curl -o + minisign -Vm + unzip {best_tools:.3f} s (median "
      f"{statistics.median(tools):.3f}), update in the helper {best_ours:.3f} s (median {statistics.median(ours):.3f}), "
      f"ratio {best_ours / best_tools:.2f} (median {statistics.median(ours) / statistics.median(tools):.2f}; goal <= 1.0), "
      f"helper peak RSS {max(peaks) / 1024:.1f} MiB (VmHWM; goal <= 64 MB)")
PY
  done
done
