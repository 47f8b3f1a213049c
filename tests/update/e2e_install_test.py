#!/usr/bin/env python3
"""End-to-end: the real test-site shell under Xvfb finds an update on the loopback HTTPS site, downloads it, checks
its minisign signature with the test-site key and hands it to its installer -- or reports why not.

  e2e_install_test.py SHELL_BINARY PAGE_BRIDGE_EXTENSION TESTSITE_SECRET_KEY

Runs inside with-test-net; the fixtures are in e2e_fixture.py.
"""

import json
import os
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_fixture  # noqa: E402
from e2e_fixture import DIRECTORY_NAME, GUARD_SECONDS, SHELL_ARGS, ShellUpdateCase, harness, make_zip  # noqa: E402

SIGNED_VERSION_MESSAGE = ("The update was signed for version 0.2.0 but the update endpoint announced version 0.3.0. "
                          "The endpoint response may have been tampered with to force installing a different release.")


class InstallEndToEnd(ShellUpdateCase):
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
        # Beside what the archive held, the updater's marker and the record of the hand-off.
        self.assertEqual(sorted(os.listdir(directory)), [".handed-off", ".update-folder", "installer.exe", "readme.txt"])
        with open(os.path.join(directory, ".update-folder")) as marker:
            self.assertEqual(marker.read(), e2e_fixture.PRODUCT_NAME + " update folder\n")
        # Only standard input, output and error reach the installer: none of the shell's files, sockets or pipes.
        self.assertEqual(sorted(int(fd) for fd in seen["fds"] if int(fd) > 2), [], seen["fds"])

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
        # which the shell reports with the step, the installer's path and the system's message, and goes on running.
        artifact = b"MZ" + bytes(range(256)) * 4
        self.offer(artifact, self.sign(artifact, "version:0.2.0"))
        status, lines = self.run_shell()
        self.assertIsNone(status, "the shell must keep running after a failed update")
        self.assertEqual(len(lines), 1, lines)
        prefix = "[update] cannot start the installer %s/" % self.tmpdir
        suffix = "/%s-0.2.0-installer.exe: Exec format error (os error 8)" % e2e_fixture.PRODUCT_NAME
        self.assertTrue(lines[0].startswith(prefix) and lines[0].endswith(suffix), lines)
        self.assertRegex(lines[0][len(prefix):-len(suffix)], DIRECTORY_NAME)
        self.assertFalse(os.path.exists(self.record), "no installer may have run")
        self.assertEqual(self.tmpdir_entries(), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
