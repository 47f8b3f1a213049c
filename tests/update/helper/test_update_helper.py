#!/usr/bin/env python3
"""End-to-end: the real test-site shell runs its update check in the update helper beside it; a helper that is
missing, cannot be started, cannot load its libraries, ends early or talks nonsense costs one update line and nothing
else, and a helper still at work ends with the shell.

  test_update_helper.py SHELL_BINARY PAGE_BRIDGE_EXTENSION UPDATE_HELPER

Runs inside with-test-net (studio.test is this test's loopback address, the test CA is trusted). Every case copies
the shell into a folder of its own with the page bridge and, depending on the case, the helper or something else
under the helper's name, then starts it on the site's page once.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.environ.get("ERVO_TEST_SUPPORT_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "support")))
from https_server import TestServer  # noqa: E402
import harness  # noqa: E402

SHELL, EXTENSION, HELPER = sys.argv[1:4] if len(sys.argv) >= 4 else (None, None, None)
HELPER_NAME = "ervo-update"
ENDPOINT = "/downloads/studio/latest.json"
PAGE = "<!doctype html><title>studio</title><script>" \
       "window.__ERVO__.invoke('bench_report', {data: 'page says hi'})</script>"
NO_UPDATE = {ENDPOINT: {"status": 204},
             "*": {"body": PAGE, "headers": {"Content-Type": "text/html; charset=utf-8"}}}


def copy_helper(folder):
    shutil.copy2(HELPER, os.path.join(folder, HELPER_NAME))


def write_program(folder, text, mode=0o755):
    path = os.path.join(folder, HELPER_NAME)
    with open(path, "wb") as out:
        out.write(text)
    os.chmod(path, mode)


def helper_with_a_broken_library(folder):
    # The real helper, with a libzip that the loader finds first and cannot load: only the helper needs libzip.
    copy_helper(folder)
    libraries = os.path.join(folder, "broken-libraries")
    os.mkdir(libraries)
    with open(os.path.join(libraries, "libzip.so.4"), "wb") as out:
        out.write(b"not a library")
    return {"LD_LIBRARY_PATH": libraries}


def helper_processes(folder):
    """Process ids whose executable is the helper in `folder`."""
    return harness.processes_of(os.path.realpath(os.path.join(folder, HELPER_NAME)))


class HelperStart(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="ervo-update-helper-")
        addr, ca = os.environ["ERVO_TEST_ADDR"], os.environ["ERVO_TEST_CA_DIR"]
        cls.server = TestServer(NO_UPDATE, addr, 443, os.path.join(ca, "server.pem"),
                                os.path.join(ca, "server.key")).start()
        cls.desktop = cls.enterClassContext(harness.Desktop(window_manager=True, screen="1280x800x24"))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def setUp(self):
        self.server.set_routes(NO_UPDATE)

    def endpoint_requests(self):
        return [r for r in self.server.requests if r["path"].split("?")[0] == ENDPOINT]

    def start_in_own_folder(self, prepare):
        folder = tempfile.mkdtemp(dir=self.scratch)
        shell = harness.install_shell(folder, SHELL, [EXTENSION], name="ervo-studio-testsite")
        env = {"ERVO_STUDIO_URL": "https://studio.test/studio"}
        env.update(prepare(folder) or {})
        return folder, harness.Shell(shell, self.desktop, env=env)

    def assert_window_unaffected(self, shell):
        shell.wait_for_stdout(harness.PAGE_LOAD)
        shell.wait_for_stdout("^\\[bench\\] page says hi$")
        shell.close_window()
        self.assertEqual(shell.wait_exit(), 0)

    def update_lines(self, shell):
        return [line for line in shell.stderr_lines if line.startswith("[update]")]

    def test_helper_beside_the_executable_checks_and_stays_silent_on_no_update(self):
        before = len(self.endpoint_requests())
        folder, shell = self.start_in_own_folder(copy_helper)
        with shell:
            # The request shows that the helper started and ran the check; the 204 answer means no update.
            harness.poll("the update check", lambda: len(self.endpoint_requests()) > before,
                         describe=lambda: repr(shell.stderr_lines))
            self.assert_window_unaffected(shell)
            self.assertEqual(self.update_lines(shell), [])
        self.assertEqual(helper_processes(folder), [])

    def test_a_helper_that_cannot_do_its_work_is_one_update_line(self):
        start_failure = "^\\[update\\] failed to start the update helper: "
        cases = [
            ("missing", lambda folder: None, start_failure + ".*/ervo-update: No such file or directory \\(os error 2\\)$"),
            ("not a program", lambda folder: write_program(folder, b"\x7fELF not really\n" * 20),
             start_failure + ".*/ervo-update: Exec format error \\(os error 8\\)$"),
            ("not executable", lambda folder: write_program(folder, b"#!/bin/sh\n", 0o644),
             start_failure + ".*/ervo-update: Permission denied \\(os error 13\\)$"),
            ("a directory", lambda folder: os.mkdir(os.path.join(folder, HELPER_NAME)),
             start_failure + ".*/ervo-update: Permission denied \\(os error 13\\)$"),
            ("a library it needs is broken", helper_with_a_broken_library,
             start_failure + ".*/ervo-update: error while loading shared libraries: .*/libzip\\.so\\.4: file too short$"),
            ("ends at once", lambda folder: write_program(folder, b"#!/bin/sh\nexit 3\n"),
             "^\\[update\\] the update helper ended unexpectedly \\(exit status 3\\)$"),
            ("is killed", lambda folder: write_program(folder, b"#!/bin/sh\nkill -9 $$\n"),
             "^\\[update\\] the update helper ended unexpectedly \\(signal 9\\)$"),
            ("talks nonsense", lambda folder: write_program(folder, b"#!/bin/sh\nprintf 'GARBAGE\\n' >&3\n"),
             "^\\[update\\] the update helper sent an unreadable message: a message header is malformed$"),
            ("claims an unknown kind", lambda folder: write_program(folder, b"#!/bin/sh\nprintf 'format 0\\n' >&3\n"),
             "^\\[update\\] the update helper sent an unreadable message: unknown kind \"format\"$"),
        ]
        for name, prepare, line_pattern in cases:
            with self.subTest(name):
                before = len(self.endpoint_requests())
                folder, shell = self.start_in_own_folder(prepare)
                with shell:
                    line = shell.wait_for_stderr("^\\[update\\] ")
                    self.assertRegex(line, line_pattern)
                    self.assert_window_unaffected(shell)
                    self.assertEqual(len(self.update_lines(shell)), 1, shell.stderr_lines)
                    self.assertEqual(len(self.endpoint_requests()), before, "no check without the helper")

    def test_a_helper_at_work_ends_with_the_shell(self):
        # The endpoint never answers, so the helper is still waiting for it when the window closes.
        self.server.set_routes({ENDPOINT: {"hang": True}, "*": NO_UPDATE["*"]})
        before = len(self.endpoint_requests())
        folder, shell = self.start_in_own_folder(copy_helper)
        with shell:
            harness.poll("the update check", lambda: len(self.endpoint_requests()) > before)
            self.assertEqual(len(helper_processes(folder)), 1)
            self.assert_window_unaffected(shell)
            harness.poll("the helper's end", lambda: helper_processes(folder) == [],
                         describe=lambda: repr(helper_processes(folder)))
            self.assertEqual(self.update_lines(shell), [])

    def test_a_hostile_helper_costs_one_line_and_bounded_time(self):
        # A helper is our own program, yet what it sends is read as outside input: only the frames the real flow
        # sends, at most one update line, nothing of its own on standard output, and its early standard error is
        # read without waiting on it.
        refused = "^\\[update\\] the update helper sent an unreadable message: "
        cases = [
            ("many stderr frames",
             b"#!/bin/sh\ni=0\nwhile [ $i -lt 20000 ]; do printf 'stderr 10\\n[update] x' >&3; i=$((i+1)); done\n",
             refused + '"stderr" out of order$'),
            ("a stdout frame with a line feed",
             b"#!/bin/sh\nprintf 'stdout 16\\nx\\n[bench] forged' >&3\nprintf 'done 0\\n' >&3\n",
             refused + '"stdout" out of order$'),
            ("two failures",
             b"#!/bin/sh\nprintf 'failure 5\\nfirstfailure 6\\nsecond' >&3\nprintf 'done 0\\n' >&3\n",
             "^\\[update\\] first$"),
            ("a 64 MiB frame",
             b"#!/bin/sh\nprintf 'failure 67108864\\n' >&3\nhead -c 67108864 /dev/zero | tr '\\0' x >&3\n",
             refused + "a message's length is malformed or over the limit$"),
            ("much early standard error, held open",
             b"#!/bin/sh\nhead -c 1000000 /dev/zero | tr '\\0' e >&2\nprintf 'failure 4\\nnope' >&3\n"
             b"printf 'done 0\\n' >&3\nexec sleep 120\n",
             "^\\[update\\] nope$"),
        ]
        for name, program, line_pattern in cases:
            with self.subTest(name):
                folder, shell = self.start_in_own_folder(lambda folder: write_program(folder, program))
                with shell:
                    # Well within the 120 s the last helper holds its standard error open.
                    line = shell.wait_for_stderr("^\\[update\\] ")
                    self.assertRegex(line, line_pattern)
                    self.assert_window_unaffected(shell)
                    self.assertEqual(len(self.update_lines(shell)), 1, shell.stderr_lines[:5])
                    self.assertNotIn("[bench] forged", shell.stdout_lines)
                harness.poll("the helper's end", lambda: helper_processes(folder) == [])

    def test_the_helper_started_by_hand_does_nothing(self):
        result = subprocess.run([HELPER], capture_output=True, text=True, timeout=harness.TIMEOUT)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr, HELPER + ": not started by the shell\n")
        self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
