#!/usr/bin/env python3
"""What a page that keeps ending its web process costs the shell's UI process: the site page (test-site build, in a
real window under Xvfb, over HTTPS on loopback; needs root) embeds a foreign frame that allocates memory until its
web process dies, again after every reload. The engine runs the frame in the site page's process; this benchmark
stands in for the engine's memory limit, so as not to exhaust a shared machine: it ends the web process (SIGKILL,
which the shell sees as a crash) once its resident memory passes --limit-mib. With --idle the same page embeds a
frame that does nothing: the baseline.

It reports, over --seconds (default 300): the CPU time of the UI process's main thread, the number of ends and of
page loads, and the shell's "webview: " lines, which say when each next load comes.

  tests/support/with-test-net --ca-dir build/release/test-ca -- \\
      python3 bench/recovery/crash_loop.py build/release/src/main/ervo-studio-testsite [--seconds 300] [--idle]
"""

import argparse
import os
import signal
import sys
import time

sys.path.insert(0, os.environ.get("ERVO_TEST_SUPPORT_DIR", os.path.join(os.path.dirname(__file__), "..", "..",
                                                                        "tests", "support")))
from https_server import TestServer  # noqa: E402
import harness  # noqa: E402

STUDIO = """<!doctype html><title>studio</title><body><script>
window.__ERVO__.invoke('bench_report', {data: 'bridge answered'}).then(function () {
  var frame = document.createElement('iframe');
  frame.src = 'https://other.test/frame.html';
  document.body.appendChild(frame);
});
</script>"""
HOG = """<!doctype html><title>frame</title><script>
var kept = [];
(function grow() { kept.push(new Uint8Array(64 << 20).fill(1)); setTimeout(grow, 0); })();
</script>"""
IDLE = "<!doctype html><title>frame</title>"


def main_thread_cpu_seconds(pid):
    with open("/proc/%d/task/%d/stat" % (pid, pid)) as stat:
        parts = stat.read().rsplit(")", 1)[1].split()
    return (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")


def resident_mib(pid):
    try:
        with open("/proc/%d/statm" % pid) as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / (1 << 20)
    except OSError:
        return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("shell")
    parser.add_argument("--seconds", type=float, default=300)
    parser.add_argument("--limit-mib", type=float, default=1024)
    parser.add_argument("--idle", action="store_true")
    options = parser.parse_args()
    addr, ca = os.environ["ERVO_TEST_ADDR"], os.environ["ERVO_TEST_CA_DIR"]
    html = {"Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store"}
    routes = {"/studio": {"body": STUDIO, "headers": html},
              "/frame.html": {"body": IDLE if options.idle else HOG, "headers": html},
              "/downloads/studio/latest.json": {"status": 204}}
    ends = 0
    with TestServer(routes, addr, 443, os.path.join(ca, "server.pem"), os.path.join(ca, "server.key")) as server, \
            harness.Desktop(window_manager=False) as desktop, \
            harness.Shell(options.shell, desktop, env={"ERVO_STUDIO_URL": None}) as shell:
        shell.wait_for_stdout(harness.PAGE_LOAD)
        pid = shell.process.pid
        start_cpu, start = main_thread_cpu_seconds(pid), time.monotonic()
        while time.monotonic() - start < options.seconds:
            for victim in harness.web_processes(pid):
                if resident_mib(victim) > options.limit_mib:
                    os.kill(victim, signal.SIGKILL)
                    ends += 1
            time.sleep(0.02)
        cpu = main_thread_cpu_seconds(pid) - start_cpu
        elapsed = time.monotonic() - start
        loads = len([line for line in shell.stdout_lines if harness.PAGE_LOAD.match(line)])
        answered = shell.stdout_lines.count("[bench] bridge answered")
        lines = [line for line in shell.stderr_lines if line.startswith("webview: ")]
        studio_requests = len([r for r in server.requests if r["path"] == "/studio"])
    print("%s frame, %.0f s: UI main-thread CPU %.2f s (%.2f %% of one core); %d ends, %d page loads, "
          "%d studio requests, bridge answered %d times" % (
              "idle" if options.idle else "allocating", elapsed, cpu, 100 * cpu / elapsed, ends, loads,
              studio_requests, answered))
    for line in lines:
        print("  " + line)


if __name__ == "__main__":
    main()
