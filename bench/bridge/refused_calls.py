#!/usr/bin/env python3
"""What refused page calls cost the shell's UI process, as a user meets it: a page of another site, in the real shell
in a real window under Xvfb, served over HTTPS on loopback (needs root), either

  --mode calls    makes CALLS refused calls of bench_report at once (default 1,000,000), or
  --mode string   makes one refused call whose data is a string of BYTES bytes (default 1,000,000,000).

Each round runs two arms one after the other, in alternating order: "refused" (the page makes its call or calls) and
"idle" (the same page, the same start, no call). Per run it reads, between the page's "ready" and its report, the
CPU time of the UI process's main thread and the UI process's peak memory (VmHWM, from the kernel). It prints every
run, the medians of both arms, the ratio refused/idle, and an A/A pair: the idle arm's even rounds against its odd
rounds, which shows how much two medians of the same thing differ on this machine.

  tests/support/with-test-net --ca-dir build/release/test-ca -- \\
      python3 bench/bridge/refused_calls.py build/release/src/main/ervo-studio-testsite [--mode calls|string]
      [--rounds 20] [--calls N] [--bytes N]
"""

import argparse
import json
import os
import statistics
import sys

sys.path.insert(0, os.environ.get("ERVO_TEST_SUPPORT_DIR", os.path.join(os.path.dirname(__file__), "..", "..",
                                                                        "tests", "support")))
from https_server import TestServer  # noqa: E402
import harness  # noqa: E402

PAGE = """<!doctype html><meta charset="utf-8"><title>refused calls</title><script>
(async () => {
  const params = new URLSearchParams(location.search);
  const run = params.get('run'), calls = Number(params.get('calls')), bytes = Number(params.get('bytes'));
  const data = bytes > 0 ? 'x'.repeat(bytes) : '';
  await fetch('/ready?run=' + run, {method: 'POST', body: 'ready'});
  await fetch('/go');  // answered a moment later, so that the figures before the calls can be read
  const start = performance.now();
  let refused = 0, other = 0;
  const count = p => p.then(() => { other++; },
                            e => { if (e === 'Command bench_report not allowed by ACL') refused++; else other++; });
  const pending = [];
  if (bytes > 0) pending.push(count(window.__ERVO__.invoke('bench_report', {data})));
  for (let i = 0; i < calls; i++) pending.push(count(window.__ERVO__.invoke('bench_report', {data: 'x'})));
  await Promise.all(pending);
  const callMs = performance.now() - start;
  await fetch('/report?run=' + run, {method: 'POST', body: JSON.stringify({callMs, refused, other})});
})();
</script>"""


def ui_figures(pid):
    """The UI process's peak memory (MiB) and the CPU time (ms) of its main thread."""
    with open("/proc/%d/status" % pid) as status:
        fields = dict(line.split(":", 1) for line in status if ":" in line)
    with open("/proc/%d/task/%d/stat" % (pid, pid)) as stat:
        parts = stat.read().rsplit(")", 1)[1].split()
    cpu_ms = (int(parts[11]) + int(parts[12])) * 1000 / os.sysconf("SC_CLK_TCK")
    return int(fields["VmHWM"].split()[0]) / 1024, cpu_ms


def one_run(shell_binary, desktop, server, run, calls, string_bytes):
    address = "https://other.test/refused.html?run=%d&calls=%d&bytes=%d" % (run, calls, string_bytes)

    def request(path):
        return next((r for r in server.requests if r.get("path") == path + "?run=%d" % run), None)

    with harness.Shell(shell_binary, desktop, env={"ERVO_STUDIO_URL": address}) as shell:
        harness.poll("the page", lambda: request("/ready"), timeout=300)
        peak_before, cpu_before = ui_figures(shell.process.pid)
        report = harness.poll("the page's report", lambda: request("/report"), timeout=600)
        peak_after, cpu_after = ui_figures(shell.process.pid)
    outcome = json.loads(report["body"])
    return {"cpu_ms": cpu_after - cpu_before, "peak_rise_mib": peak_after - peak_before, "peak_mib": peak_after,
            "call_ms": outcome["callMs"], "refused": outcome["refused"], "other": outcome["other"]}


def median_of(runs, key):
    return statistics.median(r[key] for r in runs)


def ratio(a, b):
    return a / b if b else float("inf") if a else 1.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("shell")
    parser.add_argument("--mode", choices=("calls", "string"), default="calls")
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--calls", type=int, default=1_000_000)
    parser.add_argument("--bytes", type=int, default=1_000_000_000)
    options = parser.parse_args()
    calls = options.calls if options.mode == "calls" else 0
    string_bytes = options.bytes if options.mode == "string" else 0
    addr, ca = os.environ["ERVO_TEST_ADDR"], os.environ["ERVO_TEST_CA_DIR"]
    routes = {"/refused.html": {"body": PAGE, "headers": {"Content-Type": "text/html; charset=utf-8"}},
              "/ready": {"status": 204}, "/go": {"status": 204, "delay": 1.0}, "/report": {"status": 204},
              "/downloads/studio/latest.json": {"status": 204}}
    server = TestServer(routes, addr, 443, os.path.join(ca, "server.pem"), os.path.join(ca, "server.key")).start()
    what = "%d refused calls" % calls if calls else "one refused call with a %d-byte string" % string_bytes
    print("refused arm: %s; idle arm: the same page without a call; %d rounds, order alternating" % (
        what, options.rounds))
    print("round  arm      UI main-thread CPU ms  UI peak rise MiB  UI peak MiB  page ms  refused  other")
    arms = {"refused": [], "idle": []}
    run = 0
    try:
        with harness.Desktop(window_manager=False) as desktop:
            for round_number in range(options.rounds):
                order = ("refused", "idle") if round_number % 2 == 0 else ("idle", "refused")
                for arm in order:
                    run += 1
                    figures = one_run(options.shell, desktop, server, run, calls if arm == "refused" else 0,
                                      string_bytes if arm == "refused" else 0)
                    arms[arm].append(figures)
                    print("%5d  %-7s  %21.0f  %16.0f  %11.0f  %7.0f  %7d  %5d" % (
                        round_number + 1, arm, figures["cpu_ms"], figures["peak_rise_mib"], figures["peak_mib"],
                        figures["call_ms"], figures["refused"], figures["other"]), flush=True)
    finally:
        server.stop()

    refused, idle = arms["refused"], arms["idle"]
    even, odd = idle[0::2], idle[1::2]
    print()
    for key, label in (("cpu_ms", "UI main-thread CPU ms"), ("peak_rise_mib", "UI peak rise MiB"),
                       ("peak_mib", "UI peak MiB")):
        r, i = median_of(refused, key), median_of(idle, key)
        aa_even, aa_odd = median_of(even, key), median_of(odd, key)
        print("%-22s  refused %9.1f  idle %9.1f  ratio %6.2f   A/A idle even %9.1f / odd %9.1f = %5.2f" % (
            label, r, i, ratio(r, i), aa_even, aa_odd, ratio(aa_even, aa_odd)))
    print("UI peak above idle (median refused peak - median idle peak): %.1f MiB" % (
        median_of(refused, "peak_mib") - median_of(idle, "peak_mib")))


if __name__ == "__main__":
    main()
