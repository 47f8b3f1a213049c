#!/usr/bin/env python3
"""End-to-end: what refused page calls cost the UI process of the real test-site shell, in a real window under Xvfb,
pages over HTTPS on loopback with the test CA (run under tests/support/with-test-net).

  e2e_refused_calls_test.py SHELL_BINARY PAGE_BRIDGE_EXTENSION FORGE_EXTENSION

- A page of another site makes one refused call with a 256 MiB string: it gets the refusal, and the payload never
  reaches the UI process (its peak memory grows by far less than the payload).
- A page of another site makes 20,000 refused calls at once: every one is refused with the gate's message, and none
  reaches the UI process (the UI process's flood guard, which would drop them with a line, never hears of them).
- A web process that sends refused calls anyway (the test-only extension forges 2,000 with a wrong key) gets them
  dropped with one line, and the page's calls are answered again once the flood has stopped.
The bounded waits only keep a broken run from hanging CI; they measure nothing.
"""

import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.environ.get("ERVO_TEST_SUPPORT_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "support")))
from https_server import TestServer  # noqa: E402
import harness  # noqa: E402

SHELL, BRIDGE_EXTENSION, FORGE_EXTENSION = sys.argv[1:4] if len(sys.argv) >= 4 else (None, None, None)
ACL_BENCH = "Command bench_report not allowed by ACL"
FLOOD_LINE = "page bridge: dropping the calls of window main from "
WRONG_KEY_LINE = "page bridge: refused a page call that carried a wrong invoke key"
STRING_BYTES = 256 << 20

# Reports that it is ready, waits for /go (answered a moment later, so that the test can read the UI process's
# figures first), runs the case and reports what the page got back.
PAGE = """<!doctype html><meta charset="utf-8"><title>refused calls</title><script>
(async () => {
  const params = new URLSearchParams(location.search);
  const kind = params.get('case');
  const data = kind === 'huge_string' ? 'x'.repeat(%d) : '';
  await fetch('/ready?case=' + kind, {method: 'POST', body: 'ready'});
  await fetch('/go');
  const outcome = p => p.then(v => ({ok: v}), e => ({err: e}));
  const report = {};
  if (kind === 'huge_string') {
    report.answer = await outcome(window.__ERVO__.invoke('bench_report', {data}));
  } else if (kind === 'many_calls') {
    const answers = await Promise.all(Array.from({length: 20000},
                                                 (_, i) => outcome(window.__ERVO__.invoke('bench_report', {data: 'm' + i}))));
    report.refused = answers.filter(a => a.err === '%s').length;
    report.other = answers.length - report.refused;
  } else if (kind === 'forged_flood') {
    for (let i = 0; i < 2000; i++) window.__ervoTestForge('AAAAAAAAAAAAAAAAAAAA', 'bench_report');
    await new Promise(resolve => setTimeout(resolve, 3000));
    report.after = await outcome(window.__ERVO__.invoke('bench_report', {data: 'answered after the flood'}));
  }
  await fetch('/report?case=' + kind, {method: 'POST', body: JSON.stringify(report)});
})();
</script>""" % (STRING_BYTES, ACL_BENCH)


def peak_mib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmHWM for %d" % pid)


class RefusedCalls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="ervo-refused-e2e-")
        addr, ca = os.environ["ERVO_TEST_ADDR"], os.environ["ERVO_TEST_CA_DIR"]
        routes = {"*": {"body": PAGE, "headers": {"Content-Type": "text/html; charset=utf-8"}},
                  "/ready": {"status": 204}, "/go": {"status": 204, "delay": 0.5}, "/report": {"status": 204},
                  "/downloads/studio/latest.json": {"status": 204}}
        cls.server = TestServer(routes, addr, 443, os.path.join(ca, "server.pem"),
                                os.path.join(ca, "server.key")).start()
        cls.shell_path = harness.install_shell(os.path.join(cls.scratch, "bin"), SHELL,
                                               [BRIDGE_EXTENSION, FORGE_EXTENSION], name="ervo-studio-testsite")
        cls.desktop = cls.enterClassContext(harness.Desktop(window_manager=False, screen="1600x1000x24"))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def request(self, path, case):
        return next((r for r in self.server.requests if r.get("path") == "%s?case=%s" % (path, case)), None)

    def run_case(self, case, origin):
        """Runs the page of `case` on `origin`; returns its report, the UI process's peak memory before the call
        and after the report, and the shell's standard error."""
        address = "%s/page.html?case=%s" % (origin, case)
        with harness.Shell(self.shell_path, self.desktop, env={"ERVO_STUDIO_URL": address}) as shell:
            harness.poll("the page of " + case, lambda: self.request("/ready", case),
                         describe=lambda: str(shell.stderr_lines[-5:]))
            before = peak_mib(shell.process.pid)
            report = harness.poll("the report of " + case, lambda: self.request("/report", case), timeout=180,
                                  describe=lambda: str(shell.stderr_lines[-5:]))
            after = peak_mib(shell.process.pid)
            return json.loads(report["body"]), before, after, shell.stderr_lines, shell.stdout_lines

    def test_a_refused_call_with_a_huge_string_never_reaches_the_ui_process(self):
        report, before, after, _, _ = self.run_case("huge_string", "https://other.test")
        self.assertEqual(report["answer"], {"err": ACL_BENCH})
        # Had the payload crossed, the UI process would have held all of it at least once.
        self.assertLess(after - before, STRING_BYTES / 2 / 2**20, "UI peak %.0f -> %.0f MiB" % (before, after))

    def test_many_refused_calls_are_refused_before_they_reach_the_ui_process(self):
        report, _, _, stderr, stdout = self.run_case("many_calls", "https://other.test")
        self.assertEqual(report, {"refused": 20000, "other": 0})
        self.assertEqual([line for line in stderr if line.startswith("page bridge:")], [])
        self.assertEqual([line for line in stdout if line.startswith("[bench] m")], [])

    def test_a_web_process_flooding_refused_calls_gets_them_dropped_with_one_line(self):
        report, _, _, stderr, stdout = self.run_case("forged_flood", "https://studio.test")
        self.assertEqual(len([line for line in stderr if line.startswith(FLOOD_LINE)]), 1, stderr[-5:])
        self.assertLess(len([line for line in stderr if line == WRONG_KEY_LINE]), 100)
        self.assertEqual(report["after"], {"ok": None})
        self.assertIn("[bench] answered after the flood", stdout)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
