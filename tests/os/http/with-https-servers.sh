#!/usr/bin/env bash
# Runs CMD (inside tests/support/with-test-net) beside four loopback servers with the routes of http_routes.json:
# the trusted test certificate on ERVO_TEST_ADDR:443 (https://studio.test/), the untrusted one, the wrong-host one,
# an expired one of the trusted CA (made here), and plain HTTP; and a loopback proxy that demands the credentials
# "ervo" / "s3cret p@ss:word" and one that asks for none. Exports ERVO_UNTRUSTED_PORT, ERVO_WRONGHOST_PORT,
# ERVO_EXPIRED_PORT, ERVO_PLAIN_PORT, ERVO_REQUEST_LOG, ERVO_AUTH_PROXY_PORT, ERVO_OPEN_PROXY_PORT and ERVO_PROXY_LOG
# (both proxies log there).
#
#   with-https-servers.sh CMD...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
server=$here/../../support/https_server.py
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
# A certificate of the trusted test CA for the test names whose validity ended yesterday.
openssl req -new -newkey rsa:2048 -nodes -keyout "$work/expired.key" -subj /CN=studio.test -out "$work/expired.csr" \
  2>/dev/null
printf 'subjectAltName=DNS:studio.test\n' >"$work/expired.ext"
openssl x509 -req -in "$work/expired.csr" -CA "$ca/ca.pem" -CAkey "$ca/ca.key" -set_serial 0x$(openssl rand -hex 8) \
  -days -1 -extfile "$work/expired.ext" -out "$work/expired.pem" 2>/dev/null
start trusted --bind "$ERVO_TEST_ADDR" --port 443 --cert "$ca/server.pem" --key "$ca/server.key"
start untrusted --bind "$ERVO_TEST_ADDR" --cert "$ca/untrusted.pem" --key "$ca/untrusted.key"
start wronghost --bind "$ERVO_TEST_ADDR" --cert "$ca/wronghost.pem" --key "$ca/wronghost.key"
start expired --bind "$ERVO_TEST_ADDR" --cert "$work/expired.pem" --key "$work/expired.key"
python3 "$here/../../support/connect_proxy.py" --credentials "ervo:s3cret p@ss:word" --log "$work/proxy.jsonl" \
  --port-file "$work/proxy.port" >/dev/null &
pids+=($!)
python3 "$here/../../support/connect_proxy.py" --log "$work/proxy.jsonl" --port-file "$work/open-proxy.port" >/dev/null &
pids+=($!)
for name in trusted untrusted wronghost expired proxy open-proxy; do
  for _ in $(seq 100); do [ -s "$work/$name.port" ] && break; sleep 0.05; done
done
export ERVO_PLAIN_PORT=$plain_port
export ERVO_UNTRUSTED_PORT=$(cat "$work/untrusted.port")
export ERVO_WRONGHOST_PORT=$(cat "$work/wronghost.port")
export ERVO_EXPIRED_PORT=$(cat "$work/expired.port")
export ERVO_REQUEST_LOG=$work/requests.jsonl
export ERVO_AUTH_PROXY_PORT=$(cat "$work/proxy.port")
export ERVO_OPEN_PROXY_PORT=$(cat "$work/open-proxy.port")
export ERVO_PROXY_LOG=$work/proxy.jsonl
"$@"
