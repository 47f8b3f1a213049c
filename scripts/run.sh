#!/usr/bin/env bash
# Installs everything, builds the shell (release preset) and starts it on a small demo page served on 127.0.0.1.
# Without a display it starts its own Xvfb with openbox, so the window exists and the "[bench] " lines flow on
# standard output on a machine without network or screen. Stop it by closing the window or with Ctrl+C.
#
#   scripts/run.sh            install, build and run
#   ERVO_RUN_NO_SETUP=1 scripts/run.sh   skip the package installation
#   ERVO_RUN_BUILD_DIR=build/mine scripts/run.sh   build (Release) in another folder than the preset's build/release
set -euo pipefail
cd "$(dirname "$0")/.."

[ -n "${ERVO_RUN_NO_SETUP:-}" ] || scripts/setup.sh
build_dir="${ERVO_RUN_BUILD_DIR:-build/release}"
if [ "$build_dir" = build/release ]; then
  cmake --preset release >/dev/null
else
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build_dir" --target ervo-studio

work="$(mktemp -d /tmp/ervo-run-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# The demo page: shows that it loaded, reports to the bench stream through the page bridge and can reload itself.
# Served from 127.0.0.1, it is not a page of the site origin, so the permission layer refuses its bench_report
# call; the page shows the answer it got.
cat >"$work/index.html" <<'HTML'
<!doctype html><html lang="en"><meta charset="utf-8"><title>ERVO Studio demo</title>
<body style="background:#07070b;color:#eee;font:16px system-ui;display:grid;place-items:center;height:100vh;margin:0">
<main><h1>ERVO Studio demo page</h1><p id="bridge">calling bench_report…</p>
<button onclick="location.reload()">Reload (one more page_load line)</button></main>
<script>
const out = document.getElementById('bridge');
if (window.__ERVO__ && window.__ERVO__.invoke) {
  window.__ERVO__.invoke('bench_report', {data: 'demo page ready at ' + Math.round(performance.now()) + ' ms'})
    .then(() => { out.textContent = 'bench_report answered null: see the [bench] line'; },
          (error) => { out.textContent = 'bench_report refused: ' + error; });
} else {
  out.textContent = 'no page bridge in this page';
}
</script></body></html>
HTML

python3 - "$work" >"$work/port" <<'PY' &
import functools, http.server, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=sys.argv[1]))
print(server.server_address[1], flush=True)
server.serve_forever()
PY
pids+=($!)
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port="$(cat "$work/port")"

if [ -z "${DISPLAY:-}" ]; then
  Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
  export DISPLAY=":$(cat "$work/display")"
  openbox --sm-disable >/dev/null 2>&1 &
  pids+=($!)
  echo "started Xvfb on $DISPLAY (screenshot: DISPLAY=$DISPLAY import -window root shot.png)" >&2
fi

echo "serving the demo page on http://127.0.0.1:$port/" >&2
ERVO_STUDIO_URL="http://127.0.0.1:$port/" "$build_dir/src/main/ervo-studio"
