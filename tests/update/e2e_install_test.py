#!/usr/bin/env python3
"""End-to-end: the real test-site shell under Xvfb finds an update on the loopback HTTPS site, downloads it, checks
its minisign signature with the test-site key and hands it to its installer -- or reports why not.

  e2e_install_test.py SHELL_BINARY PAGE_BRIDGE_EXTENSION TESTSITE_SECRET_KEY

Runs inside with-test-net; the fixtures are in e2e_fixture.py.
"""

import base64
import json
import os
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_fixture  # noqa: E402
from e2e_fixture import (DIRECTORY_NAME, GUARD_SECONDS, MANIFEST_PATH, SHELL_ARGS, ShellUpdateCase, harness,  # noqa: E402
                         make_zip)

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
        self.assertEqual(seen["argv"][0], os.path.join(directory, "payload", "installer.exe"))
        self.assertEqual(seen["argv"][1:], ["/P", "/UPDATE", "/R", "/ARGS"] + SHELL_ARGS)
        self.assertNotEqual(seen["sid"], os.getsid(0), "the installer runs in a session of its own, not the shell's")
        # Beside the payload (what the archive held), the updater's marker, the record of the hand-off and the
        # verified download, kept should the installer fail.
        self.assertEqual(sorted(os.listdir(directory)),
                         [".update-folder", ".update-record", e2e_fixture.PRODUCT_NAME + "-0.2.0-download", "payload"])
        self.assertEqual(sorted(os.listdir(os.path.join(directory, "payload"))), ["installer.exe", "readme.txt"])
        with open(os.path.join(directory, ".update-folder")) as marker:
            self.assertEqual(marker.read(), e2e_fixture.PRODUCT_NAME + " update folder\n")
        # Only standard input, output and error reach the installer: none of the shell's files, sockets or pipes.
        self.assertEqual(sorted(int(fd) for fd in seen["fds"] if int(fd) > 2), [], seen["fds"])

    # --- cycles across starts ------------------------------------------------------------------------------------

    def requests(self, path, since=0):
        return [r for r in self.server.requests[since:] if r["path"] == path]

    def wait_for_exit(self, run):
        harness.poll("the shell to exit", lambda: run.poll() is not None, timeout=GUARD_SECONDS)
        status = run.poll()
        run.stop()
        return status, run.update_lines()

    def test_failed_installer_is_told_once_and_offered_again_without_a_download(self):
        runs = os.path.join(self.case_dir, "installer-runs")
        # Fails (exit 1) at its first run, records how it was started at its second.
        prelude = ("with open(%r, 'a') as log:\n    log.write('run %%d\\n' %% os.getpid())\n"
                   "if open(%r).read().count('run') < 2:\n    sys.exit(1)\n" % (runs, runs)).encode()
        installer = self.installer_script().replace(b"import json, os, sys\n", b"import json, os, sys\n" + prelude, 1)
        artifact = make_zip([("installer.exe", installer)])
        self.offer(artifact, self.sign(artifact, "version:0.2.0"))
        status, lines = self.run_shell()
        self.assertEqual((status, lines), (0, []))
        harness.poll("the first installer", lambda: os.path.exists(runs), timeout=GUARD_SECONDS)
        with open(runs) as log:
            self.wait_for_end(int(log.read().split()[1]))
        self.assertFalse(os.path.exists(self.record))

        since = len(self.server.requests)
        status, lines = self.wait_for_exit(self.start_shell())
        self.assertEqual(lines, ["[update] the installer of version 0.2.0 ended without installing it"])
        self.assertEqual(status, 0)
        self.assertEqual(len(self.requests(MANIFEST_PATH, since)), 1, "the start checks as usual")
        self.assertEqual(self.requests("/artifacts/update.bin", since), [], "no second download")
        harness.poll("the installer's record", lambda: os.path.exists(self.record), timeout=GUARD_SECONDS)
        with open(runs) as log:
            self.assertEqual([line.split()[0] for line in log], ["run", "run"])
        self.assertEqual(len(self.tmpdir_entries()), 1, "one folder per version")

    def test_no_hand_off_while_another_shell_of_the_installation_runs(self):
        lock = os.path.join(self.runtime, e2e_fixture.PRODUCT_NAME + "-update.lock")
        self.server.set_routes({MANIFEST_PATH: {"status": 204}, "*": e2e_fixture.PAGE})
        since = len(self.server.requests)
        other = self.start_shell()
        try:
            harness.poll("the other shell's check", lambda: self.requests(MANIFEST_PATH, since) != [],
                         timeout=GUARD_SECONDS)
            harness.poll("the other shell's update to end", lambda: not os.path.exists(lock), timeout=GUARD_SECONDS)
            artifact = make_zip([("installer.exe", self.installer_script())])
            self.offer(artifact, self.sign(artifact, "version:0.2.0"))
            status, lines = self.run_shell()
            self.assertEqual(lines, ["[update] the update to 0.2.0 waits for the next start: another %s of this "
                                     "installation is running" % e2e_fixture.PRODUCT_NAME])
            self.assertIsNone(status, "the shell goes on running")
            self.assertFalse(os.path.exists(self.record), "no installer may have run")
            self.assertIsNone(other.poll())
        finally:
            other.stop()
        since = len(self.server.requests)
        status, lines = self.wait_for_exit(self.start_shell())
        self.assertEqual((status, lines), (0, []))
        harness.poll("the installer's record", lambda: os.path.exists(self.record), timeout=GUARD_SECONDS)
        self.assertEqual(self.requests("/artifacts/update.bin", since), [], "the kept update is handed off")
        self.assertEqual(len(self.tmpdir_entries()), 1)

    def test_payload_may_hold_the_names_of_the_shells_records(self):
        artifact = make_zip([(".handed-off", b"1"), (".update-folder", b"not the marker"), (".update-record", b"x"),
                             ("installer.exe", self.installer_script())])
        self.offer(artifact, self.sign(artifact, "version:0.2.0"))
        status, lines = self.run_shell()
        self.assertEqual((status, lines), (0, []))
        harness.poll("the installer's record", lambda: os.path.exists(self.record), timeout=GUARD_SECONDS)
        payload = os.path.join(self.tmpdir, self.tmpdir_entries()[0], "payload")
        with open(os.path.join(payload, ".update-folder"), "rb") as kept:
            self.assertEqual(kept.read(), b"not the marker")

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
        suffix = "/payload/%s-0.2.0-installer.exe: Exec format error (os error 8)" % e2e_fixture.PRODUCT_NAME
        self.assertTrue(lines[0].startswith(prefix) and lines[0].endswith(suffix), lines)
        self.assertRegex(lines[0][len(prefix):-len(suffix)], DIRECTORY_NAME)
        self.assertFalse(os.path.exists(self.record), "no installer may have run")
        self.assertEqual(self.tmpdir_entries(), [])

    # --- staged rollout -------------------------------------------------------------------------------------------

    def rollout_manifest(self, percent, artifact_path, signature):
        manifest = {"version": "0.2.0", "pub_date": "2026-12-01T10:00:00Z",
                    "url": "https://studio.test" + artifact_path, "signature": signature}
        if percent is not None:
            manifest["rollout"] = {"percent": percent}
        return {"json": manifest}

    def rollout_numbers(self):
        """The texts of the rollout-number files in the shell's data folder, by path."""
        found = {}
        for root, _, names in os.walk(os.path.join(self.home, "data")):
            for name in names:
                if name == "rollout-number":
                    with open(os.path.join(root, name)) as number:
                        found[os.path.join(root, name)] = number.read()
        return found

    def run_until_the_helper_is_done(self, handed_off=False):
        """Starts the shell and waits for its check and for its update helper to end (the flow is over then, with or
        without an update), and with `handed_off` for the shell's own exit or a line, which come a moment after the
        helper's end. Returns (status or None, update lines, the manifest requests it made)."""
        helper = os.path.realpath(os.path.join(os.path.dirname(self.shell_path), "ervo-update"))
        before = len(self.server.requests)
        run = self.start_shell()
        try:
            harness.poll("the update check", lambda: any(r["path"] == e2e_fixture.MANIFEST_PATH
                                                         for r in self.server.requests[before:]),
                         timeout=GUARD_SECONDS)
            harness.poll("the update helper's end", lambda: not harness.processes_of(helper),
                         timeout=GUARD_SECONDS)
            if handed_off:
                run.wait_for_line_or_exit()
            status = run.poll()
        finally:
            run.stop()
        return status, run.update_lines(), self.server.requests[before:]

    def test_staged_rollout_keeps_its_number_on_the_machine(self):
        if not e2e_fixture.UPDATE_HELPER:
            self.skipTest("the update flow runs in the shell itself in this build")
        artifact = make_zip([("installer.exe", self.installer_script())])
        signature = self.sign(artifact, "version:0.2.0")
        encoded = base64.b64encode(artifact).decode()
        routes = {"/artifacts/update.bin": {"body_base64": encoded}, "/artifacts/missing.bin": {"status": 404},
                  "*": e2e_fixture.PAGE}
        manifest_requests = []

        def start(percent, artifact_path="/artifacts/missing.bin", handed_off=False):
            self.server.set_routes(dict(routes, **{e2e_fixture.MANIFEST_PATH: self.rollout_manifest(
                percent, artifact_path, signature)}))
            status, lines, requests = self.run_until_the_helper_is_done(handed_off)
            manifest_requests.extend(r for r in requests if r["path"].split("?")[0] == e2e_fixture.MANIFEST_PATH)
            return status, lines, requests

        # Halted: nothing is offered, and no number is needed for that.
        self.assertEqual(start(0)[:2], (None, []))
        self.assertEqual(self.rollout_numbers(), {})

        # One percent: the number is drawn and kept; it alone decides (the missing artifact tells an offer).
        _, lines, _ = start(1)
        numbers = self.rollout_numbers()
        self.assertEqual(len(numbers), 1, numbers)
        (path, text), = numbers.items()
        self.assertRegex(text, r"^(0|[1-9][0-9]?)\n$")
        number = int(text)
        self.assertEqual(stat.S_IMODE(os.lstat(path).st_mode), 0o600)
        self.assertEqual(lines, ["[update] `Download request failed with status: 404 Not Found`"] if number == 0 else [])

        # Restarted at exactly its number: still not offered; one above: offered, installed, the number unchanged.
        if number > 0:
            self.assertEqual(start(number)[:2], (None, []))
        status, lines, requests = start(number + 1, "/artifacts/update.bin", handed_off=True)
        self.assertEqual((status, lines), (0, []))
        harness.poll("the installer's record", lambda: os.path.exists(self.record), timeout=GUARD_SECONDS)
        self.assertEqual(self.rollout_numbers(), numbers)

        # The number is never sent: every check asked for the same address with the same headers, whatever the
        # rollout and the number, and the download asked for the artifact's address alone.
        self.assertGreaterEqual(len(manifest_requests), 3)
        for request in manifest_requests:
            self.assertEqual((request["method"], request["path"], request["headers"]),
                             (manifest_requests[0]["method"], e2e_fixture.MANIFEST_PATH, manifest_requests[0]["headers"]))
        downloads = [r for r in requests if r["path"].startswith("/artifacts/")]
        self.assertEqual([r["path"] for r in downloads], ["/artifacts/update.bin"])
        self.assertEqual(set(downloads[0]["headers"]) - set(manifest_requests[0]["headers"]), set())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + e2e_fixture.TEST_NAMES, verbosity=2)
