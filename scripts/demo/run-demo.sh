#!/usr/bin/env bash
# The first-run demo: the test-site shell (site https://studio.test) on a demo studio site of its own, with nothing
# but loopback. Everything runs in a private user, mount and network namespace (no root needed): loopback only,
# a throwaway test CA trusted in place of the system bundle, /etc/hosts mapping studio.test to 127.0.0.1, a fresh
# profile, and a stand-in browser that prints the address it was asked to open instead of opening anything.
#
#   scripts/demo/run-demo.sh BUILD_DIR [--update]
#
# BUILD_DIR holds a build with ervo-studio-testsite, its update helper and page bridge, and testsite-keys/.
# Without --update the site's update endpoint answers "no update" (204), so no [update] line appears. With
# --update it offers version 0.2.0 after a few seconds: a ZIP signed with the test-site key whose installer is
# scripts/demo/installer, which prints what it was started with; the shell downloads, verifies, starts it and exits.
#
# Without a display it starts its own Xvfb with openbox. ERVO_DEMO_SCREENSHOT=FILE saves a PNG of the window once
# the page reported both answers, then closes the window (for the README and the tests). The exit status is the
# shell's.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

if [[ "${1:-}" == --inside ]]; then
  # Inside the namespaces: this process is root of its own user namespace, alone on its own loopback.
  work="$2"
  shift 2
  PATH="$PATH:/usr/sbin:/sbin"
  ip link set lo up
  # The engine resolves names with AI_ADDRCONFIG, which finds nothing while the only addresses are loopback ones:
  # one address of the benchmarking test range (RFC 2544) makes studio.test resolvable through /etc/hosts.
  ip addr add 198.18.0.1/32 dev lo
  mount --bind "$work/ca/bundle.pem" /etc/ssl/certs/ca-certificates.crt
  mount --bind "$work/hosts" /etc/hosts

  pids=()
  stop_all() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
  trap stop_all EXIT

  python3 "$repo/tests/support/https_server.py" --routes "$work/routes.json" --bind 127.0.0.1 --port 443 \
    --cert "$work/ca/server.pem" --key "$work/ca/server.key" --log "$work/requests.log" >"$work/server.port" &
  pids+=($!)
  for _ in $(seq 200); do [[ -s "$work/server.port" ]] && break; sleep 0.05; done
  [[ -s "$work/server.port" ]] || { echo "run-demo: the demo site did not start" >&2; exit 1; }

  if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 200); do [[ -s "$work/display" ]] && break; sleep 0.05; done
    export DISPLAY=":$(cat "$work/display")"
    HOME="$work/home" openbox --sm-disable >/dev/null 2>&1 &
    pids+=($!)
    echo "run-demo: started Xvfb on $DISPLAY" >&2
  fi

  export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache" \
         XDG_CONFIG_HOME="$work/home/config" XDG_RUNTIME_DIR="$work/runtime" TMPDIR="$work/tmp" \
         PATH="$work/browser:$PATH" NO_AT_BRIDGE=1 ERVO_DEMO_INSTALLER_LOG="$work/installer.log"
  unset ERVO_STUDIO_URL
  echo "run-demo: the shell starts on https://studio.test/studio (the test site's own start address)" >&2

  status=0
  if [[ -n "${ERVO_DEMO_SCREENSHOT:-}" ]]; then
    # Pass the lines on and take the picture once the page has reported both answers.
    while IFS= read -r line; do
      printf '%s\n' "$line"
      if [[ "$line" == "[bench] demo: bench_report and open_external answered null" ]]; then
        # The window manager's frame: the picture shows the title bar too.
        window="$(wmctrl -l | awk '/ ERVO Studio$/ { print $1; exit }')"
        sleep 1  # the answers are drawn in a frame after the call returned
        import -frame -window "$window" "$ERVO_DEMO_SCREENSHOT"
        echo "run-demo: saved $ERVO_DEMO_SCREENSHOT" >&2
        wmctrl -c 'ERVO Studio'
      fi
    done < <("$work/shell/ervo-studio-testsite"; echo "$?" >"$work/shell.status")
    wait $! 2>/dev/null || true
    status="$(cat "$work/shell.status")"
  else
    "$work/shell/ervo-studio-testsite" || status=$?
  fi
  if [[ -e "$work/offered" ]]; then
    for _ in $(seq 100); do [[ -s "$work/installer.log" ]] && break; sleep 0.1; done
    cat "$work/installer.log" 2>/dev/null || echo "run-demo: the demo installer did not run" >&2
  fi
  exit "$status"
fi

build_dir="$(cd "${1:?usage: run-demo.sh BUILD_DIR [--update]}" && pwd)"
update=""
[[ "${2:-}" == --update ]] && update=1

work="$(mktemp -d /tmp/ervo-demo-XXXXXX)"
trap '[[ -n "${ERVO_DEMO_KEEP:-}" ]] || rm -rf "$work"' EXIT
mkdir -p "$work/site" "$work/browser" "$work/home" "$work/tmp" "$work/shell/ervo-webext"
mkdir -m 700 "$work/runtime"

# The shell as installed: executable, update helper and page bridge in one folder.
cp "$build_dir/src/main/ervo-studio-testsite" "$build_dir/src/main/ervo-update" "$work/shell/"
cp "$build_dir/src/main/ervo-webext/libervo-page-bridge.so" "$work/shell/ervo-webext/"

python3 "$repo/tests/support/test_ca.py" "$work/ca"
printf '127.0.0.1 localhost studio.test\n::1 localhost ip6-localhost ip6-loopback\n' >"$work/hosts"
cp "$repo/scripts/demo/studio.html" "$repo/scripts/demo/app-login.html" "$work/site/"

# The stand-in for the default browser: prints the address it was given, opens nothing.
cat >"$work/browser/xdg-open" <<'SH'
#!/bin/sh
printf '[demo browser] would open: %s\n' "$*" >&2
SH
chmod +x "$work/browser/xdg-open"

if [[ -n "$update" ]]; then
  # A release 0.2.0 whose installer is the demo program, signed with the test site's key like a real release.
  python3 - "$repo/scripts/demo/installer" "$work/site/ervo-studio-0.2.0.zip" <<'PY'
import stat, sys, zipfile
with open(sys.argv[1], "rb") as source:
    program = source.read()
with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED) as archive:
    info = zipfile.ZipInfo("installer.exe", date_time=(2026, 12, 1, 10, 0, 0))
    info.external_attr = (stat.S_IFREG | 0o755) << 16
    archive.writestr(info, program)
PY
  minisign -S -s "$build_dir/testsite-keys/testsite.key" -m "$work/site/ervo-studio-0.2.0.zip" \
    -t "timestamp:$(date +%s)	file:ervo-studio-0.2.0.zip	version:0.2.0" </dev/null >/dev/null
  touch "$work/offered"
fi
python3 - "$work" "$update" <<'PY'
import base64, json, os, sys
work, update = sys.argv[1], sys.argv[2]
html = {"Content-Type": "text/html; charset=utf-8"}
routes = {
    "/studio": {"body_file": os.path.join(work, "site", "studio.html"), "headers": html},
    "/app-login.html": {"body_file": os.path.join(work, "site", "app-login.html"), "headers": html},
    "/downloads/studio/latest.json": {"status": 204},
}
if update:
    artifact = os.path.join(work, "site", "ervo-studio-0.2.0.zip")
    with open(artifact + ".minisig", "rb") as signature:
        routes["/downloads/studio/latest.json"] = {
            # Held for a moment, so that the window and its page can be seen before the update ends the shell.
            "delay": 4.0,
            "json": {"version": "0.2.0", "notes": "The demo update.", "pub_date": "2026-12-01T10:00:00Z",
                     "url": "https://studio.test/artifacts/ervo-studio-0.2.0.zip",
                     "signature": base64.b64encode(signature.read()).decode()}}
    routes["/artifacts/ervo-studio-0.2.0.zip"] = {"body_file": artifact,
                                                  "headers": {"Content-Type": "application/zip"}}
with open(os.path.join(work, "routes.json"), "w") as out:
    json.dump(routes, out)
PY

status=0
unshare --user --map-root-user --mount --net -- "$BASH" "${BASH_SOURCE[0]}" --inside "$work" || status=$?
exit "$status"
