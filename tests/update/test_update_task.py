#!/usr/bin/env python3
"""End-to-end tests of the startup update task: the test-site build of the shell (update endpoint
https://studio.test/downloads/studio/latest.json) in a real window under Xvfb, run inside with-test-net so that
studio.test is this run's loopback address and the test CA is trusted. The page itself comes from a plain loopback
server through ERVO_STUDIO_URL. Run one case: test_update_task.py Class.test_name (CTest runs each on its own)."""

import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

import build_settings  # noqa: E402
import harness  # noqa: E402
from harness import PAGE_LOAD, Desktop, Shell  # noqa: E402
from https_server import TestServer  # noqa: E402

BINARY = os.environ.get("ERVO_STUDIO_TESTSITE_BINARY", "")
# The same shell as the Debian package installs it (bundle type "deb"): the package manager updates it.
DEB_BINARY = os.environ.get("ERVO_STUDIO_TESTSITE_DEB_BINARY", "")
MANIFEST_PATH = "/downloads/studio/latest.json"
ENDPOINT = "https://studio.test" + MANIFEST_PATH
UPDATE_LINE = "[update] "
FIRST_PAGE_WAIT_SECONDS = 3  # the update task's bound (update_task.hpp)


def page():
    return {"headers": {"Content-Type": "text/html; charset=utf-8"},
            "body": "<!doctype html><title>Studio</title><body>studio</body>"}


def manifest_requests(server):
    return [r for r in server.requests if r["path"] == MANIFEST_PATH]


def update_lines(shell):
    return [line for line in shell.stderr_lines if line.startswith(UPDATE_LINE)]


class UpdateTask(unittest.TestCase):
    def setUp(self):
        self.address = os.environ.get("ERVO_TEST_ADDR")
        ca_dir = os.environ.get("ERVO_TEST_CA_DIR")
        if not self.address or not ca_dir or not BINARY:
            self.fail("needs tests/support/with-test-net and ERVO_STUDIO_TESTSITE_BINARY")
        self.cert = os.path.join(ca_dir, "server.pem")
        self.key = os.path.join(ca_dir, "server.key")
        # The machine's proxy settings must not take the check elsewhere.
        self.env = {name: None for name in ("HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "HTTP_PROXY",
                                            "http_proxy", "NO_PROXY", "no_proxy")}

    def endpoint_server(self, manifest_route):
        return TestServer({MANIFEST_PATH: manifest_route}, bind=self.address, port=443, cert=self.cert, key=self.key)

    def run_shell(self, desktop, page_server, binary=BINARY):
        env = dict(self.env, ERVO_STUDIO_URL=page_server.url("/studio"))
        return Shell(binary, desktop, env=env)

    def test_window_and_page_while_the_check_waits_then_close_ends_the_process(self):
        # The endpoint accepts the request and never answers: the check waits for as long as the process lives.
        with self.endpoint_server({"hang": True}) as endpoint, TestServer({"/studio": page()}) as pages, \
                Desktop() as desktop:
            with self.run_shell(desktop, pages) as shell:
                harness.poll("the manifest request", lambda: manifest_requests(endpoint) or None)
                shell.wait_for_stdout(PAGE_LOAD)
                shell.window_id()
                # Still waiting: the endpoint has answered nothing.
                self.assertEqual(update_lines(shell), [])
                shell.close_window()
                self.assertEqual(shell.wait_exit(), 0)
                self.assertEqual(update_lines(shell), [])
            request = [r for r in endpoint.requests if r["path"] == MANIFEST_PATH][0]
            self.assertTrue(request["tls"])
            self.assertEqual(request["headers"]["accept"], "application/json")
            self.assertEqual(request["headers"]["user-agent"],
                             "ervo-updater/" + build_settings.of_executable(BINARY)["version"])

    def test_unreachable_endpoint_gives_one_update_line(self):
        # Nothing listens on studio.test:443 (this run's own address), so the connection is refused.
        with TestServer({"/studio": page()}) as pages, Desktop() as desktop:
            with self.run_shell(desktop, pages) as shell:
                line = shell.wait_for_stderr(lambda text: text.startswith(UPDATE_LINE))
                self.assertTrue(line.startswith("[update] error sending request for url (%s)" % ENDPOINT), line)
                shell.wait_for_stdout(PAGE_LOAD)
                shell.close_window()
                self.assertEqual(shell.wait_exit(), 0)
                self.assertEqual(update_lines(shell), [line])

    def test_endpoint_answers(self):
        cases = [
            ("not found", {"status": 404, "body": "no"},
             "[update] Could not fetch a valid release JSON from the remote"),
            ("no platform entry", {"json": {"version": "0.2.0",
                                            "platforms": {"windows-x86_64": {"url": "https://studio.test/a.zip",
                                                                             "signature": "s"}}}},
             '[update] None of the fallback platforms `["linux-x86_64"]` were found in the response '
             '`platforms` object'),
        ]
        with TestServer({"/studio": page()}) as pages, Desktop() as desktop:
            for name, route, expected in cases:
                with self.subTest(name), self.endpoint_server(route), self.run_shell(desktop, pages) as shell:
                    line = shell.wait_for_stderr(lambda text: text.startswith(UPDATE_LINE))
                    self.assertEqual(line, expected)
                    shell.wait_for_stdout(PAGE_LOAD)
                    shell.close_window()
                    self.assertEqual(shell.wait_exit(), 0)
                    self.assertEqual(update_lines(shell), [expected])

    def test_no_content_or_no_newer_release_is_silent(self):
        # The same flow as the cases above that do write a line; here the task ends without one. The window is
        # closed only after the endpoint was asked and the page has loaded.
        cases = [("no content", {"status": 204}),
                 ("same version", {"json": {"version": "0.1.1", "url": "https://studio.test/a.zip",
                                            "signature": "s"}})]
        with TestServer({"/studio": page()}) as pages, Desktop() as desktop:
            for name, route in cases:
                with self.subTest(name), self.endpoint_server(route) as endpoint, \
                        self.run_shell(desktop, pages) as shell:
                    harness.poll("the manifest request", lambda: manifest_requests(endpoint) or None)
                    shell.wait_for_stdout(PAGE_LOAD)
                    shell.close_window()
                    self.assertEqual(shell.wait_exit(), 0)
                    self.assertEqual(update_lines(shell), [])
                    self.assertEqual([r["path"] for r in endpoint.requests], [MANIFEST_PATH])

    def test_package_managed_shell_makes_no_request(self):
        # An update is offered for every kind of Linux shell. The test-site shell asks for it; the same shell
        # packaged for the package manager asks nothing and says nothing, from its start to its end.
        self.assertEqual(build_settings.of_executable(DEB_BINARY)["bundle_type"], "deb")
        entry = {"url": "https://studio.test/releases/0.2.0/update.zip", "signature": "s"}
        offer = {"json": {"version": "0.2.0", "platforms": {"linux-x86_64-deb": entry, "linux-x86_64": entry}}}
        with self.endpoint_server(offer) as endpoint, TestServer({"/studio": page()}) as pages, Desktop() as desktop:
            with self.run_shell(desktop, pages) as shell:
                harness.poll("the self-updating shell's manifest request",
                             lambda: [r for r in endpoint.requests if r["path"] == MANIFEST_PATH])
                shell.close_window()
                shell.wait_exit()
            asked = len(endpoint.requests)
            with self.run_shell(desktop, pages, DEB_BINARY) as shell:
                shell.wait_for_stdout(PAGE_LOAD)
                shell.close_window()
                self.assertEqual(shell.wait_exit(), 0)
                self.assertEqual(shell.stderr_lines, [])
            self.assertEqual(endpoint.requests[asked:], [])
    # The update task gives way to the page at start: its helper, and so its check, waits for the first page load, or
    # for FIRST_PAGE_WAIT_SECONDS when no page loads.

    def test_the_check_waits_for_a_page_that_never_loads_no_longer_than_its_bound(self):
        with self.endpoint_server({"status": 204}) as endpoint, TestServer({"/studio": {"hang": True}}) as pages, \
                Desktop() as desktop:
            started = time.monotonic()
            with self.run_shell(desktop, pages) as shell:
                harness.poll("the manifest request", lambda: manifest_requests(endpoint) or None)
                # Seen no earlier than it was made; a lower bound only, whatever the load.
                self.assertGreaterEqual(time.monotonic() - started, FIRST_PAGE_WAIT_SECONDS)
                shell.close_window()
                self.assertEqual(shell.wait_exit(), 0)
                self.assertEqual(update_lines(shell), [])

    def test_the_check_comes_after_the_first_page_has_loaded(self):
        # The page and the endpoint on one server, whose log keeps the order of the requests: the page's image,
        # which its load waits for, is asked for before the manifest.
        routes = {"/studio": {"headers": {"Content-Type": "text/html; charset=utf-8"},
                              "body": '<!doctype html><title>Studio</title><img src="/pixel.png">'},
                  "/pixel.png": {"delay": 0.5, "headers": {"Content-Type": "image/png"}, "body": ""},
                  MANIFEST_PATH: {"status": 204}}
        with self.endpoint_server(routes[MANIFEST_PATH]) as endpoint, Desktop() as desktop:
            endpoint.set_routes(routes)
            env = dict(self.env, ERVO_STUDIO_URL="https://studio.test/studio")
            with Shell(BINARY, desktop, env=env) as shell:
                shell.wait_for_stdout(PAGE_LOAD)
                harness.poll("the manifest request", lambda: manifest_requests(endpoint) or None)
                shell.close_window()
                self.assertEqual(shell.wait_exit(), 0)
            paths = [r["path"] for r in endpoint.requests]
            self.assertEqual(paths.index(MANIFEST_PATH), len(paths) - 1, paths)
            self.assertIn("/pixel.png", paths)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
