#!/usr/bin/env python3
"""What a refused page call with a huge payload costs the shell's UI process: a page of another site calls
invoke('bench_report', new Array(N).fill({})) (N = 30,000,000 makes 86 MiB of JSON), which the permission layer
refuses. Prints, per run, the page's time from the call to its rejection, the CPU time of the UI process's main
thread during the call, and the UI process's peak and resident memory before and after it.

Runs the real shell in a real window under Xvfb, with the page served over HTTPS on loopback (needs root):

  tests/support/with-test-net --ca-dir build/release/test-ca -- \\
      python3 bench/bridge/refused_call.py build/release/src/main/ervo-studio-testsite [--runs 3] [--elements N]
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.environ.get("ERVO_TEST_SUPPORT_DIR", os.path.join(os.path.dirname(__file__), "..", "..",
                                                                        "tests", "support")))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "shell"))
from https_server import TestServer  # noqa: E402
import harness  # noqa: E402

PAGE = """<!doctype html><meta charset="utf-8"><title>refused call</title><script>
(async () => {
  const n = Number(new URLSearchParams(location.search).get('n'));
  const args = new Array(n).fill({});
  await fetch('/ready', {method: 'POST', body: 'ready'});
  await fetch('/go');  // answered a moment later, so that the memory before the call can be read
  const start = performance.now();
  let outcome;
  try { outcome = {ok: await window.__ERVO__.invoke('bench_report', args)}; } catch (e) { outcome = {err: e}; }
  const callMs = performance.now() - start;
  await fetch('/report', {method: 'POST', body: JSON.stringify({callMs, outcome})});
})();
</script>"""


def ui_status(pid):
    """Peak and resident memory (MiB) of the process, and the CPU time (ms) of its main thread."""
    fields = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    with open("/proc/%d/task/%d/stat" % (pid, pid)) as stat:
        parts = stat.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    cpu_ms = (int(parts[11]) + int(parts[12])) * 1000 / ticks
    return {"peak_mib": int(fields["VmHWM"].split()[0]) / 1024, "rss_mib": int(fields["VmRSS"].split()[0]) / 1024,
            "main_thread_cpu_ms": cpu_ms}


def one_run(shell_binary, desktop, server, elements):
    seen = len(server.requests)
    address = "https://other.test/refused.html?n=%d" % elements
    with harness.Shell(shell_binary, desktop, env={"ERVO_STUDIO_URL": address}) as shell:
        harness.poll("the page", lambda: any(r.get("path") == "/ready" for r in server.requests[seen:]),
                     timeout=120)
        before = ui_status(shell.process.pid)
        report = harness.poll("the refusal", lambda: next(
            (json.loads(r["body"]) for r in server.requests[seen:] if r.get("path") == "/report" and r.get("body")),
            None), timeout=300)
        after = ui_status(shell.process.pid)
    return report, before, after


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("shell")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--elements", type=int, default=30_000_000)
    options = parser.parse_args()
    addr, ca = os.environ["ERVO_TEST_ADDR"], os.environ["ERVO_TEST_CA_DIR"]
    routes = {"/refused.html": {"body": PAGE, "headers": {"Content-Type": "text/html; charset=utf-8"}},
              "/ready": {"status": 204}, "/go": {"status": 204, "delay": 1.0}, "/report": {"status": 204},
              "/downloads/studio/latest.json": {"status": 204}}
    server = TestServer(routes, addr, 443, os.path.join(ca, "server.pem"), os.path.join(ca, "server.key")).start()
    print("payload: %d elements, %.1f MiB of JSON" % (options.elements, (3 * options.elements + 1) / 2**20))
    print("run  answer                                     call ms  UI main-thread CPU ms  UI peak MiB before/after"
          "  UI RSS MiB after")
    try:
        with harness.Desktop(window_manager=False) as desktop:
            for run in range(options.runs):
                report, before, after = one_run(options.shell, desktop, server, options.elements)
                answer = report["outcome"].get("err", report["outcome"])
                print("%3d  %-41s  %7.0f  %21.0f  %11.0f / %-11.0f  %16.0f" % (
                    run + 1, str(answer)[:41], report["callMs"],
                    after["main_thread_cpu_ms"] - before["main_thread_cpu_ms"], before["peak_mib"],
                    after["peak_mib"], after["rss_mib"]))
    finally:
        server.stop()


if __name__ == "__main__":
    main()
