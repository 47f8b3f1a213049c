#!/usr/bin/env python3
"""End-to-end: the real test-site shell under Xvfb finds an update on the loopback HTTPS site, downloads it, checks
its minisign signature with the test-site key and hands it to its installer -- or reports why not.

  e2e_install_test.py SHELL_BINARY PAGE_BRIDGE_EXTENSION TESTSITE_SECRET_KEY [UPDATE_MODULE]

Runs inside with-test-net (studio.test resolves to this test's loopback address, the test CA is trusted). Every case
starts the shell once, with a private TMPDIR; the "installer" is a shell script named installer.exe that records the
arguments it was started with.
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
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell"))
from https_server import TestServer  # noqa: E402
import harness  # noqa: E402

SHELL, EXTENSION, SECRET_KEY = sys.argv[1:4] if len(sys.argv) >= 4 else (None, None, None)
UPDATE_MODULE = sys.argv[4] if len(sys.argv) >= 5 else None  # the update flow, where it is a module of its own
GUARD_SECONDS = 120  # a hang guard only; nothing is asserted about time
SHELL_ARGS = ["two words", "C:\\Program Files\\ERVO\\", 'say "hi"', "--flag=1", ""]
DIRECTORY_NAME = re.compile(r"^ERVO Studio-0\.2\.0-updater-[A-Za-z0-9]{6}$")
SIGNED_VERSION_MESSAGE = ("The update was signed for version 0.2.0 but the update endpoint announced version 0.3.0. "
                          "The endpoint response may have been tampered with to force installing a different release.")


def make_zip(entries):
    """entries: (name, bytes) pairs, written as they are named (no path clean-up), like a hostile archive could."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
            info.external_attr = (stat.S_IFREG | 0o644) << 16
            archive.writestr(info, data)
    return buffer.getvalue()


class InstallEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="ervo-install-e2e-")
        addr, ca = os.environ["ERVO_TEST_ADDR"], os.environ["ERVO_TEST_CA_DIR"]
        cls.server = TestServer({"*": {"body": "<!doctype html><title>studio</title>",
                                       "headers": {"Content-Type": "text/html; charset=utf-8"}}},
                                addr, 443, os.path.join(ca, "server.pem"), os.path.join(ca, "server.key")).start()
        bin_dir = os.path.join(cls.scratch, "bin")
        os.makedirs(os.path.join(bin_dir, "ervo-webext"))
        cls.shell_path = os.path.join(bin_dir, "ervo-studio-testsite")
        shutil.copy2(SHELL, cls.shell_path)
        shutil.copy2(EXTENSION, os.path.join(bin_dir, "ervo-webext"))
        if UPDATE_MODULE:
            shutil.copy2(UPDATE_MODULE, bin_dir)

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

    def installer_script(self):
        """An "installer.exe" that records its program path, arguments and session, then ends."""
        return ("#!%s\nimport json, os, sys\nrecord = %r\n"
                "with open(record + '.part', 'w') as out:\n"
                "    json.dump({'argv': sys.argv, 'sid': os.getsid(0)}, out)\n"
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

    def offer(self, artifact, signature, version="0.2.0", status=200):
        self.server.set_routes({
            "/downloads/studio/latest.json": {"json": {
                "version": version, "notes": "test", "pub_date": "2026-12-01T10:00:00Z",
                "url": "https://studio.test/artifacts/update.bin", "signature": signature}},
            "/artifacts/update.bin": {"status": status, "body_base64": base64.b64encode(artifact).decode(),
                                      "headers": {"Content-Type": "application/octet-stream"}},
            "*": {"body": "<!doctype html><title>studio</title>",
                  "headers": {"Content-Type": "text/html; charset=utf-8"}},
        })

    def run_shell(self):
        """Starts the shell and waits until it ends by itself or writes its update line. Returns (status or None
        while it still runs, update lines)."""
        home = os.path.join(self.case_dir, "home")
        runtime = os.path.join(self.case_dir, "runtime")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        env = dict(os.environ, DISPLAY=self.desktop.display, HOME=home, XDG_RUNTIME_DIR=runtime, TMPDIR=self.tmpdir,
                   XDG_DATA_HOME=os.path.join(home, "data"), XDG_CACHE_HOME=os.path.join(home, "cache"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"))
        env.pop("ERVO_STUDIO_URL", None)
        shell = subprocess.Popen([self.shell_path] + SHELL_ARGS, env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        err = harness.LineCollector(shell.stderr)
        try:
            harness.poll("the shell to exit or report",
                         lambda: shell.poll() is not None or any(l.startswith("[update] ") for l in err.snapshot()),
                         timeout=GUARD_SECONDS)
            status = shell.poll()
        finally:
            if shell.poll() is None:
                shell.send_signal(signal.SIGTERM)
            shell.wait(timeout=GUARD_SECONDS)
            err.join(GUARD_SECONDS)
            shell.stderr.close()
        return status, [l for l in err.lines if l.startswith("[update] ")]

    def assert_reported(self, message):
        status, lines = self.run_shell()
        self.assertEqual(lines, ["[update] " + message])
        self.assertIsNone(status, "the shell must keep running after a failed update")
        self.assertFalse(os.path.exists(self.record), "no installer may have run")

    def tmpdir_entries(self):
        return sorted(os.listdir(self.tmpdir))

    # --- cases ----------------------------------------------------------------------------------------------------

    def test_zipped_installer_is_started_and_the_shell_exits(self):
        artifact = make_zip([("readme.txt", b"notes"), ("installer.exe", self.installer_script())])
        self.offer(artifact, self.sign(artifact, "timestamp:1\tversion:0.2.0"))
        status, lines = self.run_shell()
        self.assertEqual(lines, [])
        self.assertEqual(status, 0)

        harness.poll("the installer's record", lambda: os.path.exists(self.record), timeout=GUARD_SECONDS)
        with open(self.record) as record:
            seen = json.load(record)
        entries = self.tmpdir_entries()
        self.assertEqual(len(entries), 1)
        self.assertRegex(entries[0], DIRECTORY_NAME)
        directory = os.path.join(self.tmpdir, entries[0])
        self.assertEqual(stat.S_IMODE(os.stat(directory).st_mode), 0o700)
        self.assertEqual(seen["argv"][0], os.path.join(directory, "installer.exe"))
        self.assertEqual(seen["argv"][1:], ["/P", "/UPDATE", "/R", "/ARGS"] + SHELL_ARGS)
        self.assertNotEqual(seen["sid"], os.getsid(0), "the installer runs in a session of its own, not the shell's")
        self.assertEqual(sorted(os.listdir(directory)), ["installer.exe", "readme.txt"])

    def test_legacy_signature_and_leading_v_are_accepted(self):
        artifact = make_zip([("installer.exe", self.installer_script())])
        self.offer(artifact, self.sign(artifact, "version:v0.2.0", legacy=True), version="v0.2.0")
        status, lines = self.run_shell()
        self.assertEqual((status, lines), (0, []))
        harness.poll("the installer's record", lambda: os.path.exists(self.record), timeout=GUARD_SECONDS)

    def test_artifact_404(self):
        artifact = make_zip([("installer.exe", self.installer_script())])
        self.offer(artifact, self.sign(artifact, "version:0.2.0"), status=404)
        self.assert_reported("`Download request failed with status: 404 Not Found`")
        self.assertEqual(self.tmpdir_entries(), [])

    def test_tampered_artifact(self):
        artifact = make_zip([("installer.exe", self.installer_script())])
        signature = self.sign(artifact, "version:0.2.0")
        tampered = bytearray(artifact)
        tampered[len(tampered) // 2] ^= 0x01
        self.offer(bytes(tampered), signature)
        self.assert_reported("The signature verification failed")
        self.assertEqual(self.tmpdir_entries(), [])

    def test_version_swap(self):
        artifact = make_zip([("installer.exe", self.installer_script())])
        self.offer(artifact, self.sign(artifact, "timestamp:1\tversion:0.2.0"), version="0.3.0")
        self.assert_reported(SIGNED_VERSION_MESSAGE)
        self.assertEqual(self.tmpdir_entries(), [])

    def test_text_artifact(self):
        artifact = b"this is not an installer\n"
        self.offer(artifact, self.sign(artifact, "version:0.2.0"))
        self.assert_reported("invalid updater binary format")
        self.assertEqual(self.tmpdir_entries(), [])

    def test_zip_without_installer(self):
        artifact = make_zip([("readme.txt", b"notes"), ("sub/installer.exe", self.installer_script())])
        self.offer(artifact, self.sign(artifact, "version:0.2.0"))
        self.assert_reported("binary for the current target not found in the archive")
        self.assertEqual(self.tmpdir_entries(), [])

    def test_zip_escaping_its_directory(self):
        artifact = make_zip([("installer.exe", self.installer_script()), ("../escape.exe", b"#!/bin/sh\n")])
        self.offer(artifact, self.sign(artifact, "version:0.2.0"))
        self.assert_reported("refusing to extract the archive entry `../escape.exe`: it would be written outside the "
                             "update directory")
        self.assertEqual(self.tmpdir_entries(), [])
        written = [os.path.join(root, name) for root, _, names in os.walk(self.case_dir) for name in names]
        self.assertFalse([path for path in written if path.endswith("escape.exe")])

    def test_unpacked_executable_that_cannot_run_here(self):
        # An "MZ" file is written as "<product>-<version>-installer.exe" and started; on Linux the kernel refuses it,
        # which the shell reports with the system's message and goes on running.
        artifact = b"MZ" + bytes(range(256)) * 4
        self.offer(artifact, self.sign(artifact, "version:0.2.0"))
        self.assert_reported("Exec format error (os error 8)")
        self.assertEqual(self.tmpdir_entries(), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
