#!/usr/bin/env python3
"""End-to-end: the real test-site shell loads its update module from its own folder on the update worker; a module
that is missing or cannot be loaded costs one update line and nothing else.

  test_update_module.py SHELL_BINARY PAGE_BRIDGE_EXTENSION UPDATE_MODULE

Runs inside with-test-net (studio.test is this test's loopback address, the test CA is trusted). Every case copies
the shell into a folder of its own with the page bridge and, depending on the case, the module or something else
under the module's name, then starts it on the site's page once.
"""

import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.environ.get("ERVO_TEST_SUPPORT_DIR", os.path.join(os.path.dirname(__file__), "..", "support")))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell"))
from https_server import TestServer  # noqa: E402
import harness  # noqa: E402

SHELL, EXTENSION, MODULE = sys.argv[1:4] if len(sys.argv) >= 4 else (None, None, None)
MODULE_NAME = "libervo-update.so"
ENDPOINT = "/downloads/studio/latest.json"
PAGE = "<!doctype html><title>studio</title><script>" \
       "window.__ERVO__.invoke('bench_report', {data: 'page says hi'})</script>"
LOAD_FAILURE = "[update] failed to load the update module: "


def copy_module(folder):
    shutil.copy2(MODULE, os.path.join(folder, MODULE_NAME))


def write_garbage(folder):
    with open(os.path.join(folder, MODULE_NAME), "wb") as out:
        out.write(b"this is not a shared object\n" * 20)


def copy_other_library(folder):
    # A loadable shared object without the module's entry, like a module of another layout version.
    shutil.copy2(EXTENSION, os.path.join(folder, MODULE_NAME))


def make_directory(folder):
    os.mkdir(os.path.join(folder, MODULE_NAME))


class ModuleLoading(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="ervo-update-module-")
        addr, ca = os.environ["ERVO_TEST_ADDR"], os.environ["ERVO_TEST_CA_DIR"]
        cls.server = TestServer({ENDPOINT: {"status": 204},
                                 "*": {"body": PAGE, "headers": {"Content-Type": "text/html; charset=utf-8"}}},
                                addr, 443, os.path.join(ca, "server.pem"), os.path.join(ca, "server.key")).start()
        cls.desktop = cls.enterClassContext(harness.Desktop(window_manager=True, screen="1280x800x24"))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def endpoint_requests(self):
        return [r for r in self.server.requests if r["path"].split("?")[0] == ENDPOINT]

    def start_in_own_folder(self, prepare):
        folder = tempfile.mkdtemp(dir=self.scratch)
        shell = harness.install_shell(folder, SHELL, [EXTENSION], name="ervo-studio-testsite")
        prepare(folder)
        return folder, harness.Shell(shell, self.desktop, env={"ERVO_STUDIO_URL": "https://studio.test/studio"})

    def assert_window_unaffected(self, shell):
        shell.wait_for_stdout(harness.PAGE_LOAD)
        shell.wait_for_stdout("^\\[bench\\] page says hi$")
        shell.close_window()
        self.assertEqual(shell.wait_exit(), 0)

    def test_module_beside_the_executable_checks_and_stays_silent_on_no_update(self):
        before = len(self.endpoint_requests())
        folder, shell = self.start_in_own_folder(copy_module)
        with shell:
            # The request shows that the module was loaded and ran the check; the 204 answer means no update.
            harness.poll("the update check", lambda: len(self.endpoint_requests()) > before,
                         describe=lambda: repr(shell.stderr_lines))
            self.assert_window_unaffected(shell)
            self.assertEqual([l for l in shell.stderr_lines if l.startswith("[update]")], [])

    def test_unloadable_module_is_one_update_line(self):
        cases = [
            ("missing", lambda folder: None, "cannot open shared object file: No such file or directory"),
            ("not a shared object", write_garbage, "invalid ELF header"),
            ("a directory", make_directory, "cannot read file data: Is a directory"),
            ("another library", copy_other_library, "undefined symbol: ervo_update_module_run_v2"),
        ]
        for name, prepare, reason in cases:
            with self.subTest(name):
                before = len(self.endpoint_requests())
                folder, shell = self.start_in_own_folder(prepare)
                module_path = os.path.join(folder, MODULE_NAME)
                with shell:
                    line = shell.wait_for_stderr("^\\[update\\] ")
                    self.assertTrue(line.startswith(LOAD_FAILURE), line)
                    self.assertRegex(line, reason)
                    if name != "another library":
                        self.assertIn(module_path, line)
                    self.assert_window_unaffected(shell)
                    self.assertEqual(len([l for l in shell.stderr_lines if l.startswith("[update]")]), 1,
                                     shell.stderr_lines)
                    self.assertEqual(len(self.endpoint_requests()), before, "no check without the module")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
