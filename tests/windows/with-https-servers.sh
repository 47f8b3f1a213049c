#!/usr/bin/env bash
# Runs CMD (inside tests/support/with-test-net) beside four loopback servers with the routes of http_routes.json:
# the trusted test certificate on ERVO_TEST_ADDR:443 (https://studio.test/), the untrusted one, the wrong-host one,
# and plain HTTP. Exports ERVO_UNTRUSTED_PORT, ERVO_WRONGHOST_PORT, ERVO_PLAIN_PORT and ERVO_REQUEST_LOG.
#
#   with-https-servers.sh CMD...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
server=$here/../support/https_server.py
ca=${ERVO_TEST_CA_DIR:?run inside with-test-net}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

start() {  # name, then https_server.py arguments
  local name=$1
  shift
  python3 "$server" --routes "$work/routes.json" --log "$work/requests.jsonl" --port-file "$work/$name.port" "$@" \
    >/dev/null &
  pids+=($!)
}
start plain --plain --bind "$ERVO_TEST_ADDR"
for _ in $(seq 100); do [ -s "$work/plain.port" ] && break; sleep 0.05; done
plain_port=$(cat "$work/plain.port")
head -c 300000 /dev/zero | tr '\0' x >"$work/big.txt"
sed -e "s|PLAIN_PORT|$plain_port|" -e "s|BIG_FILE|$work/big.txt|" "$here/http_routes.json" >"$work/routes.json"
start trusted --bind "$ERVO_TEST_ADDR" --port 443 --cert "$ca/server.pem" --key "$ca/server.key"
start untrusted --bind "$ERVO_TEST_ADDR" --cert "$ca/untrusted.pem" --key "$ca/untrusted.key"
start wronghost --bind "$ERVO_TEST_ADDR" --cert "$ca/wronghost.pem" --key "$ca/wronghost.key"
for name in trusted untrusted wronghost; do
  for _ in $(seq 100); do [ -s "$work/$name.port" ] && break; sleep 0.05; done
done
export ERVO_PLAIN_PORT=$plain_port
export ERVO_UNTRUSTED_PORT=$(cat "$work/untrusted.port")
export ERVO_WRONGHOST_PORT=$(cat "$work/wronghost.port")
export ERVO_REQUEST_LOG=$work/requests.jsonl
"$@"
