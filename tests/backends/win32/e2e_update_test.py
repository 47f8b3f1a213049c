#!/usr/bin/env python3
"""The Windows shell's update path under wine, end to end: a loopback manifest (https://studio.test, inside
with-test-net, under Xvfb) offers an update whose artifact is a ZIP holding a Windows test installer (the argv
recorder), signed with the test-site key by minisign. The shell downloads, verifies, extracts, starts the installer
through ShellExecuteW with "/P /UPDATE /R /ARGS" and its own arguments, and exits 0; a tampered artifact gives the one
"[update] " line and no installer runs; a TEMP longer than MAX_PATH is where the update folder is made.

    e2e_update_test.py SHELL.exe ARGV_RECORDER.exe TESTSITE_SECRET_KEY
"""

import base64
import glob
import io
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile

sys.path.insert(0, os.environ.get("ERVO_TEST_SUPPORT_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "support")))
from https_server import TestServer  # noqa: E402

SHELL, RECORDER, SECRET_KEY = sys.argv[1:4]
SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts")
GUARD_SECONDS = 120  # a hang guard only; nothing is asserted about time
SHELL_ARGS = ["two words", "--flag=1"]
MANIFEST_PATH = "/downloads/studio/latest.json"
ARTIFACT_PATH = "/artifacts/update.zip"


def windows_path(unix_path):
    return "Z:" + unix_path.replace("/", "\\")


class WindowsUpdate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="ervo-windows-update-")
        addr, ca = os.environ["ERVO_TEST_ADDR"], os.environ["ERVO_TEST_CA_DIR"]
        cls.server = TestServer({}, addr, 443, os.path.join(ca, "server.pem"), os.path.join(ca, "server.key")).start()
        # Made inside the test network, so that wine takes the test CA from the host bundle into this prefix.
        cls.prefix = os.path.join(cls.scratch, "wineprefix")
        subprocess.run([os.path.join(SCRIPTS, "wine-prefix.sh"), "create", cls.prefix], check=True)

    @classmethod
    def tearDownClass(cls):
        subprocess.run([os.path.join(SCRIPTS, "wine-prefix.sh"), "stop", cls.prefix], check=False)
        cls.server.stop()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def setUp(self):
        self.case_dir = tempfile.mkdtemp(dir=self.scratch, prefix=self._testMethodName + "-")
        self.record = os.path.join(self.case_dir, "installer-record.json")
        # A hand-off of an earlier case would hold off the next update for some minutes: each case starts without.
        for folder in self.user_files("ERVO Studio-*-updater-*"):
            shutil.rmtree(folder)

    def user_files(self, pattern):
        """What matches `pattern` anywhere below the prefix's user folders."""
        return glob.glob(os.path.join(self.prefix, "drive_c", "users", "**", pattern), recursive=True)

    def assert_no_lock_left(self):
        self.assertEqual(self.user_files("ERVO Studio-update.lock"), [], "the update lock is removed when released")

    def offer_zip(self, tamper=False):
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
            info = zipfile.ZipInfo("ERVO Studio_0.2.0_x64-setup.exe", date_time=(2026, 1, 1, 0, 0, 0))
            info.external_attr = (stat.S_IFREG | 0o755) << 16
            with open(RECORDER, "rb") as recorder:
                archive.writestr(info, recorder.read())
        artifact = buffer.getvalue()
        path = os.path.join(self.case_dir, "update.zip")
        with open(path, "wb") as out:
            out.write(artifact)
        subprocess.run(["minisign", "-S", "-s", SECRET_KEY, "-m", path, "-x", path + ".minisig", "-t", "update"],
                       check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        with open(path + ".minisig", "rb") as signature:
            signature_text = base64.b64encode(signature.read()).decode()
        if tamper:
            artifact = artifact[:100] + bytes([artifact[100] ^ 0x01]) + artifact[101:]
        manifest = {"version": "0.2.0", "notes": "test", "pub_date": "2026-12-01T10:00:00Z",
                    "url": "https://studio.test" + ARTIFACT_PATH, "signature": signature_text}
        self.server.set_routes({MANIFEST_PATH: {"json": manifest},
                                ARTIFACT_PATH: {"body_base64": base64.b64encode(artifact).decode(),
                                                "headers": {"Content-Type": "application/octet-stream"}},
                                "*": {"body": "<!doctype html><title>studio</title>"}})

    def run_shell(self, wait_for_exit, windows_env=None):
        env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d",
                   ERVO_RECORD_TO=windows_path(self.record))
        command = ["wine", SHELL] + SHELL_ARGS
        if windows_env:
            # Wine sets TMP and TEMP from the prefix's registry over the Unix environment: set them in cmd instead.
            command = ["wine", "cmd", "/c"]
            for name, value in windows_env.items():
                command += ["set", "%s=%s&&" % (name, value)]
            command += [windows_path(os.path.abspath(SHELL))] + SHELL_ARGS
        env.pop("ERVO_STUDIO_URL", None)
        env.pop("ERVO_WINEPREFIX", None)
        err_path = os.path.join(self.case_dir, "stderr.txt")
        with open(err_path, "wb") as err:
            process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=err)
            deadline = time.monotonic() + GUARD_SECONDS
            status = None
            while time.monotonic() < deadline:
                status = process.poll()
                with open(err_path, "rb") as seen:
                    reported = b"[update] " in seen.read()
                if status is not None or (reported and not wait_for_exit):
                    break
                time.sleep(0.2)
            if process.poll() is None:
                # The shell keeps running after a failed update: end it (and only this prefix's programs).
                subprocess.run(["wineserver", "-k"], env=env, check=False)
                process.wait(timeout=GUARD_SECONDS)
        with open(err_path, "rb") as seen:
            self.stderr_text = seen.read().decode("utf-8", "replace")
        lines = [line for line in self.stderr_text.splitlines() if line.startswith("[update] ")]
        return status, lines

    def wait_for_record(self):
        deadline = time.monotonic() + GUARD_SECONDS
        while time.monotonic() < deadline and not os.path.exists(self.record):
            time.sleep(0.2)
        with open(self.record, encoding="utf-8") as record:
            return json.load(record)

    def test_signed_zip_starts_the_installer_and_the_shell_exits_0(self):
        self.offer_zip()
        status, lines = self.run_shell(wait_for_exit=True)
        self.assertEqual(lines, [])
        self.assertEqual(status, 0)
        run = self.wait_for_record()
        self.assertEqual(run["argv"][1:], ["/P", "/UPDATE", "/R", "/ARGS"] + SHELL_ARGS, run["command_line"])
        self.assertTrue(run["argv"][0].endswith("\\ERVO Studio_0.2.0_x64-setup.exe"), run["argv"][0])
        self.assert_no_lock_left()

    def test_a_temp_folder_of_300_characters_is_used_as_given(self):
        self.offer_zip()
        # Nested, since one name may have at most 255 characters.
        long_temp = self.case_dir
        while len(windows_path(long_temp)) < 300:
            long_temp = os.path.join(long_temp, "t" * min(100, 300 - len(windows_path(long_temp)) - 1))
        os.makedirs(long_temp)
        temp = windows_path(long_temp)
        self.assertEqual(len(temp), 300)
        # Where the update folder is made, watched closely: under wine the installer then cannot be started from
        # there (wine's process start reads its image's long name into MAX_PATH characters), which ends the update
        # with one line and removes the folder again.
        seen = set()
        done = threading.Event()

        def watch():
            while not done.is_set():
                try:
                    seen.update(name for name in os.listdir(long_temp) if name.startswith("ERVO Studio-0.2.0-updater-"))
                except OSError:
                    pass
                time.sleep(0.001)

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            status, lines = self.run_shell(wait_for_exit=False, windows_env={"TMP": temp, "TEMP": temp})
        finally:
            done.set()
            watcher.join()
        self.assertEqual(len(seen), 1, self.stderr_text[-3000:])
        self.assertIn(len(lines), (0, 1), lines)

    def test_tampered_artifact_gives_one_update_line_and_no_installer(self):
        self.offer_zip(tamper=True)
        status, lines = self.run_shell(wait_for_exit=False)
        self.assertIsNone(status, "the shell must keep running after a failed update")
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("signature", lines[0].lower())
        self.assertFalse(os.path.exists(self.record), "no installer may have run")
        self.assert_no_lock_left()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
