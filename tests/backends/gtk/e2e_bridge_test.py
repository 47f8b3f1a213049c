#!/usr/bin/env python3
"""End-to-end: the real test-site shell in a real window under Xvfb, pages served over HTTPS on loopback with the
test CA trusted in this mount namespace (run under tests/support/with-test-net).

  e2e_bridge_test.py SHELL_BINARY PAGE_BRIDGE_EXTENSION FORGE_EXTENSION

The shell is copied into a scratch folder with the real web-process extension and a test-only one beside it (the
test extension lets a page send calls with a forged key through the real transport). One run walks through every
case: each page reports to /report on its own origin, then moves on to the next address. The run ends when the last
page has reported; the bounded waits below only keep a broken run from hanging CI, they measure nothing.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

sys.path.insert(0, os.environ.get("ERVO_TEST_SUPPORT_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "support")))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from https_server import TestServer  # noqa: E402
import e2e_pages  # noqa: E402
import harness  # noqa: E402

SHELL, BRIDGE_EXTENSION, FORGE_EXTENSION = sys.argv[1:4] if len(sys.argv) >= 4 else (None, None, None)
GUARD_SECONDS = 180

ACL_BENCH = "Command bench_report not allowed by ACL"
ACL_OPEN = "Command open_external not allowed by ACL"
ADMITTED = {"bench": {"ok": None}, "open": {"ok": None}}
REFUSED = {"bench": {"err": ACL_BENCH}, "open": {"err": ACL_OPEN}}

# case name -> (address, expected results of the two commands, or None when the page must have no bridge)
CASES = [
    ("site_default", "https://studio.test/studio.html?case=site_default&extra=1", ADMITTED),
    ("site_path_query_fragment", "https://studio.test/a/b/c.html?case=site_path_query_fragment&x=%20y#frag", ADMITTED),
    ("site_default_port", "https://studio.test:443/p.html?case=site_default_port", ADMITTED),
    ("site_forge", "https://studio.test/forge.html?case=site_forge&forge=1", ADMITTED),
    # Both documents set document.domain to the site's host; the subdomain's frame then tries parent.__ERVO__.
    ("domain_top", "https://studio.test/p.html?case=domain_top&domain=studio.test&iframe="
     + urllib.parse.quote("https://sub.studio.test/child.html?case=domain_child&domain=studio.test&callParent=1",
                          safe=""), ADMITTED),
    ("http", "http://studio.test/p.html?case=http", REFUSED),
    ("other_port", "https://studio.test:8443/p.html?case=other_port", REFUSED),
    ("subdomain", "https://sub.studio.test/p.html?case=subdomain", REFUSED),
    ("other_host", "https://other.test/p.html?case=other_host", REFUSED),
    ("iframe_parent", "https://studio.test/frame.html?case=iframe_parent&iframe="
     + urllib.parse.quote("https://other.test/child.html?case=iframe_child", safe=""), ADMITTED),
    ("race_landing", None, ADMITTED),  # reached through the race page
    ("done", "https://studio.test/done.html?case=done", ADMITTED),
]


RACE_PAGE = "https://other.test/race.html"


def next_by_case():
    """Where each case's page goes when it has reported: the next case's address. The race page is visited between
    the iframe case and the landing page that it navigates to itself."""
    addresses = [RACE_PAGE if name == "race_landing" else address for name, address, _ in CASES]
    names = [name for name, _, _ in CASES]
    table = {}
    for index, name in enumerate(names[:-1]):
        table[name] = addresses[index + 1]
    table["iframe_parent"] = RACE_PAGE
    return table


class EndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="ervo-bridge-e2e-")
        addr, ca = os.environ["ERVO_TEST_ADDR"], os.environ["ERVO_TEST_CA_DIR"]
        probe = e2e_pages.probe_page(next_by_case())
        pages = {"*": {"body": probe, "headers": {"Content-Type": "text/html; charset=utf-8"}},
                 "/race.html": {"body": e2e_pages.RACE, "headers": {"Content-Type": "text/html; charset=utf-8"}},
                 # Holds the navigation in flight for a moment, so that most of the flood happens during it.
                 "/landing.html": {"body": probe, "delay": 1.0,
                                   "headers": {"Content-Type": "text/html; charset=utf-8"}},
                 "/report": {"status": 204},
                 "/downloads/studio/latest.json": {"status": 204}}
        cert = (os.path.join(ca, "server.pem"), os.path.join(ca, "server.key"))
        cls.servers = [TestServer(pages, addr, 443, *cert).start(), TestServer(pages, addr, 8443, *cert).start(),
                       TestServer(pages, addr, 80).start()]

        shell = harness.install_shell(os.path.join(cls.scratch, "bin"), SHELL, [BRIDGE_EXTENSION, FORGE_EXTENSION],
                                      name="ervo-studio-testsite")

        # A fake xdg-open first on PATH records each run's arguments, NUL-separated, one run per line.
        fake_dir = os.path.join(cls.scratch, "fake")
        os.makedirs(fake_dir)
        cls.opened_log = os.path.join(cls.scratch, "opened.log")
        with open(os.path.join(fake_dir, "xdg-open"), "w") as fake:
            fake.write("#!/bin/sh\n{ printf '%%s\\0' \"$@\"; printf '\\n'; } >> '%s'\n" % cls.opened_log)
        os.chmod(os.path.join(fake_dir, "xdg-open"), 0o755)

        # Ended by the class clean-up, after tearDownClass (or when setUpClass fails).
        desktop = cls.enterClassContext(harness.Desktop(window_manager=False, screen="1600x1000x24"))

        home = os.path.join(cls.scratch, "home")
        runtime = os.path.join(cls.scratch, "runtime")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        env = dict(os.environ, DISPLAY=desktop.display, HOME=home, XDG_RUNTIME_DIR=runtime,
                   XDG_DATA_HOME=os.path.join(home, "data"), XDG_CACHE_HOME=os.path.join(home, "cache"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"), PATH=fake_dir + ":" + os.environ["PATH"],
                   ERVO_STUDIO_URL=CASES[0][1])
        cls.shell = subprocess.Popen([shell], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        cls.out, cls.err = harness.LineCollector(cls.shell.stdout), harness.LineCollector(cls.shell.stderr)
        try:
            harness.poll("the last page's report", lambda: "done" in cls.reports() or cls.shell.poll() is not None,
                         timeout=GUARD_SECONDS, interval=0.1)
        finally:
            if cls.shell.poll() is None:
                cls.shell.send_signal(signal.SIGTERM)
            cls.shell.wait(timeout=GUARD_SECONDS)
            cls.out.join(GUARD_SECONDS)
            cls.err.join(GUARD_SECONDS)

    @classmethod
    def tearDownClass(cls):
        if os.environ.get("ERVO_E2E_VERBOSE"):
            print(json.dumps(cls.reports(), indent=1), "\n".join(cls.out.lines), "\n".join(cls.err.lines),
                  sep="\n", file=sys.stderr)
        for server in cls.servers:
            server.stop()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    @classmethod
    def reports(cls):
        found = {}
        for server in cls.servers:
            for request in server.requests:
                if request.get("path") == "/report" and request.get("body"):
                    report = json.loads(request["body"])
                    found[report.get("case")] = report
        return found

    def test_every_case_reported_what_the_permission_layer_decided(self):
        reports = self.reports()
        for name, _, expected in CASES:
            with self.subTest(case=name):
                self.assertIn(name, reports, "stderr: %s" % self.err.lines)
                report = reports[name]
                self.assertTrue(report["hasBridge"])
                self.assertEqual(report["mode"], "brownfield")
                for command, outcome in expected.items():
                    self.assertEqual(report["results"][command], outcome, report["href"])

    def test_extra_calls_of_a_site_page(self):
        results = self.reports()["site_default"]["results"]
        self.assertEqual(results["updater"], {"err": "Command plugin:updater|check not allowed by ACL"})
        self.assertEqual(results["windowClose"], {"err": "Command plugin:window|close not allowed by ACL"})
        self.assertEqual(results["caseVariant"], {"err": "Command Bench_report not allowed by ACL"})
        self.assertEqual(results["badArgs"], {"err": "invalid args `data` for command `bench_report`: "
                                                     "invalid type: integer `5`, expected a string"})
        self.assertEqual(results["bytes"], {"err": "invalid args `data` for command `bench_report`: command "
                                                   "bench_report expected a value for key data but the IPC call "
                                                   "used a bytes payload"})
        self.assertEqual(results["openRefused"], {"err": "url not allowed"})
        # Lone surrogates reach the shell as U+FFFD: the name is compared and echoed so, the data written so.
        self.assertEqual(results["surrogateName"], {"err": "Command bench_report\ufffd not allowed by ACL"})
        self.assertEqual(results["surrogateData"], {"ok": None})
        self.assertIn("[bench] e2e x\ufffdy", self.out.lines)
        self.assertNotIn("[bench] e2e surrogate name", self.out.lines)

    def test_document_domain_does_not_let_a_subdomain_reach_the_bridge(self):
        reports = self.reports()
        self.assertEqual(reports["domain_top"]["childSaid"], "reported")
        child = reports["domain_child"]
        self.assertEqual(child["href"].split("?")[0], "https://sub.studio.test/child.html")
        self.assertEqual(child["parentBridge"], "blocked")
        self.assertEqual(child["parentCall"], {"thrown": "SecurityError"})
        self.assertEqual([line for line in self.out.lines if "e2e from " in line], [])

    def test_cross_origin_iframe_has_no_bridge(self):
        child = self.reports()["iframe_child"]
        self.assertFalse(child["top"])
        self.assertFalse(child["hasBridge"])
        self.assertEqual(child["parentBridge"], "blocked")
        self.assertEqual(self.reports()["iframe_parent"]["childSaid"], "reported")

    def test_wrong_and_missing_key_get_no_answer_and_one_stderr_line(self):
        report = self.reports()["site_forge"]
        self.assertEqual(report["results"]["afterForge"], {"ok": None})
        self.assertEqual(report["forgeAnswers"], 0)
        wrong_key_lines = [line for line in self.err.lines if "invoke key" in line]
        self.assertEqual(len(wrong_key_lines), 1, self.err.lines)
        self.assertNotIn("AAAAAAAAAAAAAAAAAAAA", wrong_key_lines[0])
        self.assertNotIn("[bench] forged", self.out.lines)

    def test_calls_flooded_during_a_navigation_to_the_site_are_all_refused(self):
        self.assertIn("race_landing", self.reports())
        self.assertEqual([line for line in self.out.lines if line.startswith("[bench] race-")], [])
        flood = self.reports().get("race_flood")
        if flood is not None:  # the old document may be gone before it can report; stdout is the ground truth
            refused = {json.dumps(o) for o in flood["outcomes"]}
            self.assertLessEqual(refused, {json.dumps({"err": ACL_BENCH}), json.dumps({"err": ACL_OPEN})})

    def test_admitted_calls_wrote_report_lines_and_refused_ones_did_not(self):
        bench = [line for line in self.out.lines if line.startswith("[bench] e2e ")]
        admitted = [name for name, _, expected in CASES if expected is ADMITTED]
        self.assertEqual(sorted(bench), sorted(["[bench] e2e " + name for name in admitted] +
                                               ["[bench] e2e after forge", "[bench] e2e x\ufffdy"]))

    def test_xdg_open_got_each_admitted_address_as_one_argument(self):
        with open(self.opened_log, "rb") as log:
            runs = [line.split(b"\0")[:-1] for line in log.read().split(b"\n") if line]
        admitted = [name for name, _, expected in CASES if expected is ADMITTED]
        expected_runs = [[("https://studio.test/app-login.html?from=%s with space" % name).encode()]
                         for name in admitted]
        self.assertEqual(sorted(runs), sorted(expected_runs))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
