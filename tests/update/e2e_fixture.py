"""Fixtures of the end-to-end update tests: the real test-site shell under Xvfb, an update offered on the loopback
HTTPS site (inside with-test-net: studio.test resolves to this test's loopback address, the test CA is trusted),
signed with the test-site key. Every case starts the shell with a private TMPDIR, runtime and data folders; the
"installer" is a script named installer.exe that records how it was started.

Test files pass SHELL_BINARY PAGE_BRIDGE_EXTENSION TESTSITE_SECRET_KEY [UPDATE_HELPER] on their command line (the
update helper where the update flow runs in a program of its own); a test file may take test names after them.
"""

import base64
import io
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.environ.get("ERVO_TEST_SUPPORT_DIR", os.path.join(os.path.dirname(__file__), "..", "support")))
from https_server import TestServer  # noqa: E402
import build_settings  # noqa: E402
import harness  # noqa: E402

SHELL, EXTENSION, SECRET_KEY = sys.argv[1:4] if len(sys.argv) >= 4 else (None, None, None)
UPDATE_HELPER = sys.argv[4] if len(sys.argv) >= 5 and os.path.isfile(sys.argv[4]) else None
# What follows the fixture's own arguments on the command line: test names, for a run by hand.
TEST_NAMES = sys.argv[5:] if UPDATE_HELPER else sys.argv[4:]
GUARD_SECONDS = 120  # a hang guard only; nothing is asserted about time
SHELL_ARGS = ["two words", "C:\\Program Files\\ERVO\\", 'say "hi"', "--flag=1", ""]
# The shell's product name names its update folders.
PRODUCT_NAME = build_settings.of_executable(SHELL)["product_name"] if SHELL else ""
DIRECTORY_NAME = re.compile(r"^%s-0\.2\.0-updater-[A-Za-z0-9]{6}$" % re.escape(PRODUCT_NAME))
MANIFEST_PATH = "/downloads/studio/latest.json"
PAGE = {"body": "<!doctype html><title>studio</title>", "headers": {"Content-Type": "text/html; charset=utf-8"}}


def make_zip(entries):
    """entries: (name, bytes) pairs, written as they are named (no path clean-up), like a hostile archive could."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
            info.external_attr = (stat.S_IFREG | 0o644) << 16
            archive.writestr(info, data)
    return buffer.getvalue()


class ShellUpdateCase(unittest.TestCase):
    """Starts the shell against routes set per case; no test of its own."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="ervo-install-e2e-")
        addr, ca = os.environ["ERVO_TEST_ADDR"], os.environ["ERVO_TEST_CA_DIR"]
        cls.server = TestServer({"*": {"body": "<!doctype html><title>studio</title>",
                                       "headers": {"Content-Type": "text/html; charset=utf-8"}}},
                                addr, 443, os.path.join(ca, "server.pem"), os.path.join(ca, "server.key")).start()
        cls.shell_path = harness.install_shell(os.path.join(cls.scratch, "bin"), SHELL, [EXTENSION], UPDATE_HELPER,
                                               name="ervo-studio-testsite")

        # Ended by the class clean-up, after tearDownClass (or when setUpClass fails).
        cls.desktop = cls.enterClassContext(harness.Desktop(window_manager=False, screen="1280x800x24"))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    # --- fixtures -------------------------------------------------------------------------------------------------

    def setUp(self):
        self.case_dir = tempfile.mkdtemp(dir=self.scratch, prefix=self._testMethodName + "-")
        self.tmpdir = os.path.join(self.case_dir, "tmp")
        os.makedirs(self.tmpdir)
        self.record = os.path.join(self.case_dir, "installer-record.json")
        self.home = os.path.join(self.case_dir, "home")
        self.runtime = os.path.join(self.case_dir, "runtime")
        os.makedirs(self.home)
        os.makedirs(self.runtime, mode=0o700)

    def installer_script(self):
        """An "installer.exe" that records its program path, arguments, session and open descriptors, then ends."""
        return ("#!%s\nimport json, os, sys\nrecord = %r\n"
                "fds = {}\n"
                "for fd in os.listdir('/proc/self/fd'):\n"
                "    try:\n"
                "        fds[fd] = os.readlink('/proc/self/fd/' + fd)\n"
                "    except OSError:\n"
                "        pass  # the descriptor of the listing itself, closed again\n"
                "with open(record + '.part', 'w') as out:\n"
                "    json.dump({'argv': sys.argv, 'sid': os.getsid(0), 'fds': fds}, out)\n"
                "os.rename(record + '.part', record)\n" % (sys.executable, self.record)).encode()

    def sign(self, artifact, trusted_comment, legacy=False):
        path = os.path.join(self.case_dir, "artifact.bin")
        with open(path, "wb") as out:
            out.write(artifact)
        command = ["minisign", "-S", "-s", SECRET_KEY, "-m", path, "-x", path + ".minisig", "-t", trusted_comment]
        if legacy:
            command.append("-l")
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        with open(path + ".minisig", "rb") as signature:
            return base64.b64encode(signature.read()).decode()

    def offer(self, artifact, signature, version="0.2.0", status=200, artifact_route=None,
              artifact_path="/artifacts/update.bin", url=None, manifest_route=None):
        """Serves a flat manifest that offers `artifact` (or `artifact_route`, a whole response) at `url`, or the
        manifest response `manifest_route` as given."""
        if artifact_route is None and artifact is None:
            artifact_route = {"status": 404, "body": "no artifact here"}
        if artifact_route is None:
            artifact_route = {"status": status, "body_base64": base64.b64encode(artifact).decode(),
                              "headers": {"Content-Type": "application/octet-stream"}}
        if manifest_route is None:
            manifest_route = {"json": {"version": version, "notes": "test", "pub_date": "2026-12-01T10:00:00Z",
                                       "url": url or "https://studio.test" + artifact_path, "signature": signature}}
        self.server.set_routes({MANIFEST_PATH: manifest_route, artifact_path: artifact_route, "*": PAGE})

    def start_shell(self):
        env = dict(os.environ, DISPLAY=self.desktop.display, HOME=self.home, XDG_RUNTIME_DIR=self.runtime,
                   TMPDIR=self.tmpdir, XDG_DATA_HOME=os.path.join(self.home, "data"),
                   XDG_CACHE_HOME=os.path.join(self.home, "cache"), XDG_CONFIG_HOME=os.path.join(self.home, "config"))
        env.pop("ERVO_STUDIO_URL", None)
        return ShellRun(self.shell_path, env)

    def run_shell(self, peak=None):
        """Starts the shell and waits until it ends by itself or writes its update line. Returns (status or None
        while it still runs, update lines). `peak`, a list, receives the shell's peak resident size in KiB, read when
        the line was there."""
        run = self.start_shell()
        try:
            run.wait_for_line_or_exit()
            status = run.poll()
            if peak is not None and status is None:
                peak.append(run.peak_rss_kib())
        finally:
            run.stop()
        return status, run.update_lines()

    def assert_reported(self, message):
        status, lines = self.run_shell()
        self.assertEqual(lines, ["[update] " + message])
        self.assertIsNone(status, "the shell must keep running after a failed update")
        self.assertFalse(os.path.exists(self.record), "no installer may have run")

    def tmpdir_entries(self):
        return sorted(os.listdir(self.tmpdir))

    @staticmethod
    def wait_for_end(pid):
        """Waits until the process `pid` (an installer, reparented when the shell ended) has ended."""
        def ended():
            try:
                with open("/proc/%d/stat" % pid) as stat_file:
                    return stat_file.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
            except OSError:
                return True
        harness.poll("the installer's end", ended, timeout=GUARD_SECONDS)



class ShellRun:
    """One running shell: its exit status, its update lines and its peak memory."""

    def __init__(self, binary, env):
        self.process = subprocess.Popen([binary] + SHELL_ARGS, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.errors = harness.LineCollector(self.process.stderr)

    def poll(self):
        return self.process.poll()

    def update_lines(self):
        return [line for line in self.errors.snapshot() if line.startswith("[update] ")]

    def wait_for_line_or_exit(self):
        harness.poll("the shell to exit or report", lambda: self.poll() is not None or bool(self.update_lines()),
                     timeout=GUARD_SECONDS)

    def peak_rss_kib(self):
        with open("/proc/%d/status" % self.process.pid) as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        raise AssertionError("no VmHWM for the shell")

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        self.process.wait(timeout=GUARD_SECONDS)
        self.errors.join(GUARD_SECONDS)
        self.process.stderr.close()
