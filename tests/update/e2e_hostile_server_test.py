#!/usr/bin/env python3
"""End-to-end: the real test-site shell against hostile update servers on loopback. Whatever the endpoint or the
artifact server sends, the shell keeps running (or hands over, when the update is sound), writes at most one update
line of valid UTF-8, keeps its memory bounded and leaves nothing in its TMPDIR.

  e2e_hostile_server_test.py SHELL_BINARY PAGE_BRIDGE_EXTENSION TESTSITE_SECRET_KEY [UPDATE_MODULE] [TEST...]

Runs inside with-test-net (a private mount namespace, so a test may mount a small tmpfs); fixtures in e2e_fixture.py.
Peak memory is the shell's VmHWM when its line has appeared; the bound is loose on purpose (the window's own share
varies), far below what the old reader took (6.3 GB for row 1, 2.26 GB for row 3).
"""

import base64
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_fixture import (GUARD_SECONDS, MANIFEST_PATH, PRODUCT_NAME, SHELL, TEST_NAMES, ShellUpdateCase,  # noqa: E402
                         harness, make_zip)
import build_settings  # noqa: E402

ENDPOINT = "https://studio.test" + MANIFEST_PATH
ARTIFACT = "https://studio.test/artifacts/update.bin"
PEAK_RSS_LIMIT_KIB = 400 * 1024
SETTINGS = build_settings.of_executable(SHELL) if SHELL else {}
NESTING_MESSAGE = "error decoding response body for url (%s): nesting depth exceeds the maximum of 64" % ENDPOINT


def json_text(text):
    return {"body_base64": base64.b64encode(text if isinstance(text, bytes) else text.encode()).decode(),
            "headers": {"Content-Type": "application/json"}}


def nested_repeats(depth):
    return ('{"version":"0.2.0","url":"%s","signature":"s","notes":' % ARTIFACT + '{"a":1,"a":' * depth + "1"
            + "}" * depth + "}")


class HostileServer(ShellUpdateCase):
    def assert_one_line(self, message=None, starts_with=None):
        """Runs the shell; asserts one update line (equal to `message`, or starting with `starts_with`), a shell
        still running, bounded memory and an empty TMPDIR. Returns the line."""
        peak = []
        status, lines = self.run_shell(peak=peak)
        self.assertEqual(len(lines), 1, lines)
        line = lines[0]
        if message is not None:
            self.assertEqual(line, "[update] " + message)
        if starts_with is not None:
            self.assertTrue(line.startswith("[update] " + starts_with), line)
        line.encode("utf-8")  # raises for bytes that were not UTF-8 (kept as surrogates by the collector)
        self.assertIsNone(status, "the shell must keep running after a failed update")
        self.assertLess(peak[0], PEAK_RSS_LIMIT_KIB, "peak RSS %d KiB" % peak[0])
        print("peak RSS %d KiB for %s" % (peak[0], self._testMethodName), file=sys.stderr)
        self.assertEqual(self.tmpdir_entries(), [])
        self.assertFalse(os.path.exists(self.record), "no installer may have run")
        return line

    # Rows 1 to 3: the manifest reader.

    def test_repeated_members_nested_deep(self):
        for depth in (20000, 80000):  # 240 KB and 960 KB
            with self.subTest(depth=depth):
                self.offer(None, None, manifest_route=json_text(nested_repeats(depth)))
                self.assert_one_line(NESTING_MESSAGE)

    def test_many_extra_members_are_read(self):
        members = "".join(',"k%d":%d' % (i, i) for i in range(320000))  # 5.6 MB
        self.offer(None, None, manifest_route=json_text(
            '{"version":"0.2.0","url":"%s","signature":"s"%s}' % (ARTIFACT, members)),
            artifact_route={"status": 404, "body": "gone"})
        self.assert_one_line("`Download request failed with status: 404 Not Found`")

    def test_ten_megabytes_of_brackets(self):
        self.offer(None, None, manifest_route=json_text("[" * (10 << 20)))
        self.assert_one_line(NESTING_MESSAGE)

    # Row 4: bodies without end, and bodies larger than allowed.

    def test_endless_manifest(self):
        self.offer(None, None, manifest_route={"endless": True, "body": '{"k":"' + "x" * 65536 + '",'})
        self.assert_one_line("request or response body error for url (%s): the manifest is larger than its maximum "
                             "of %s" % (ENDPOINT, SETTINGS["max_manifest_size_text"]))

    def test_endless_artifact_stops_at_the_free_space_margin(self):
        # TMPDIR is a 96 MiB tmpfs of this test's own mount namespace: the endless body stops when less than the
        # 64 MiB an update keeps is left, long before the disk is full (or the 4 GiB limit is reached).
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=96m,mode=0700", "tmpfs", self.tmpdir], check=True)
        self.addCleanup(subprocess.run, ["umount", self.tmpdir], check=True)
        self.offer(None, "c2ln", artifact_route={"endless": True, "body": "MZ" + "x" * 65534})
        line = self.assert_one_line(starts_with="the download stopped: the free space fell under 64 MiB in %s/"
                                                % self.tmpdir)
        written = int(re.search(r": (\d+) bytes written$", line).group(1))
        self.assertLess(written, 40 << 20)

    def test_announced_length_that_does_not_fit_is_refused_before_the_body(self):
        # 90 MiB keep a margin of 4 MiB and one eighth of them: more than the 96 MiB folder has.
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=96m,mode=0700", "tmpfs", self.tmpdir], check=True)
        self.addCleanup(subprocess.run, ["umount", self.tmpdir], check=True)
        self.offer(None, "c2ln", artifact_route={"body": "MZ", "headers": {"Content-Length": str(90 << 20)},
                                                 "truncate": 2})
        line = self.assert_one_line(starts_with="not enough free space for the download in %s/" % self.tmpdir)
        self.assertRegex(line, r": 94371840 bytes announced, \d+ bytes free, of which an update keeps 15 MiB$")

    def test_artifact_announced_larger_than_the_maximum(self):
        maximum = SETTINGS["max_artifact_bytes"]
        self.offer(None, "c2ln", artifact_route={"body": "MZ", "headers": {"Content-Length": str(maximum + 1)},
                                                 "truncate": 2})
        self.assert_one_line("request or response body error for url (%s): the artifact is larger than the maximum "
                             "of %d bytes" % (ARTIFACT, maximum))

    # Every failing file or process step names the step and the path: an installer that cannot start, two entries
    # of one name, a name that says it is UTF-8 and is not.

    def test_failed_steps_name_the_step_and_the_path(self):
        folder = re.escape(self.tmpdir) + "/" + re.escape(PRODUCT_NAME) + r"-0\.2\.0-updater-[A-Za-z0-9]{6}/"
        download = folder + re.escape(PRODUCT_NAME) + r"-0\.2\.0-download"
        duplicate = make_zip([("installer.exe", b"#!/bin/sh\n"), ("installer.exf", b"#!/bin/sh\n")])
        duplicate = duplicate.replace(b"installer.exf", b"installer.exe")
        # The name is written as UTF-8 (flag bit 11) and then made invalid.
        not_utf8 = make_zip([("caf\u00e9.exe", b"#!/bin/sh\n")]).replace("\u00e9".encode(), b"\xff\xfe")
        cases = [
            ("an installer that cannot start", make_zip([("installer.exe", b"MZ, no program of this system")]),
             r"cannot start the installer %spayload/installer\.exe: Exec format error \(os error 8\)$" % folder),
            ("two entries of one name", duplicate,
             r"cannot read the archive %s: two of its entries have the same name \(File already exists\)$" % download),
            ("a name that is not UTF-8", not_utf8, r"cannot read the archive %s: Zip archive inconsistent$" % download),
        ]
        for name, artifact, pattern in cases:
            with self.subTest(name):
                self.offer(artifact, self.sign(artifact, "version:0.2.0"))
                line = self.assert_one_line(starts_with="cannot ")
                self.assertRegex(line, r"^\[update\] " + pattern)

    # Row 5: the parsed address is the one fetched.

    def test_artifact_address_with_a_space(self):
        artifact = make_zip([("installer.exe", self.installer_script())])
        self.offer(artifact, self.sign(artifact, "version:0.2.0"),
                   artifact_path="/artifacts/ERVO%20Studio_0.2.0_x64-setup.zip",
                   url="https://studio.test/artifacts/ERVO Studio_0.2.0_x64-setup.zip")
        status, lines = self.run_shell()
        self.assertEqual((status, lines), (0, []))
        harness.poll("the installer's record", lambda: os.path.exists(self.record), timeout=GUARD_SECONDS)

    # Row 6: whatever the server put into a message, one line of valid UTF-8, no password.

    def test_line_feed_in_a_platform_key(self):
        self.offer(None, None, manifest_route={"json": {"version": "0.2.0", "platforms": {
            "linux-x86_64\n[update] forged": {"url": "not a url", "signature": "s"}}}})
        line = self.assert_one_line(starts_with="invalid value for field `url` of platform "
                                                "`linux-x86_64\\n[update] forged`: ")
        self.assertNotIn("\n", line)

    def test_invalid_utf8_in_the_manifest(self):
        self.offer(None, None, manifest_route=json_text(b'{"version":"\xff\xfe"}'))
        line = self.assert_one_line(starts_with="error decoding response body for url (%s): " % ENDPOINT)
        self.assertIn("\ufffd", line)

    def test_password_in_the_artifact_address(self):
        self.offer(None, "c2ln", url="https://alice:s3cret@studio.test:1/artifacts/update.bin")
        line = self.assert_one_line(
            starts_with="error sending request for url (https://alice@studio.test:1/artifacts/update.bin): ")
        self.assertNotIn("s3cret", line)

    # Row 7: a refused artifact whose body breaks off.

    def test_not_found_with_a_body_cut_short(self):
        self.offer(None, "c2ln", artifact_route={"status": 404, "body": "n" * 100000, "truncate": 10})
        self.assert_one_line("`Download request failed with status: 404 Not Found`")

    # Rows 8 and 10: interrupted hand-offs, and two shells at once.

    def test_two_shells_start_one_installer_and_a_killed_one_leaves_nothing(self):
        artifact = make_zip([("installer.exe", self.installer_script())])
        zipped = {"body_base64": base64.b64encode(artifact).decode()}
        # The first download never ends; a second one (which must not happen while the first shell lives) would
        # get a sound installer and start it.
        self.offer(artifact, self.sign(artifact, "version:0.2.0"),
                   artifact_route=[dict(zipped, stall=10, headers={"Content-Length": str(len(artifact))}), zipped])

        earlier = len(self.server.requests)  # the server is shared by the class's cases

        def requests(path):
            return [r for r in self.server.requests[earlier:] if r["path"] == path]

        first = self.start_shell()
        try:
            harness.poll("the first download",
                         lambda: bool(requests("/artifacts/update.bin") and self.tmpdir_entries()),
                         timeout=GUARD_SECONDS)
            in_use = self.tmpdir_entries()
            second = self.start_shell()
            try:
                # The second shell finds the lock held, before any check: its helper ends without a request. A
                # guard for it to get that far; a wrong second check or download would be seen below.
                time.sleep(3)
                self.assertIsNone(second.poll(), second.errors.snapshot())
                self.assertEqual(second.update_lines(), [])
                self.assertEqual(first.update_lines(), [])
                self.assertEqual(len(requests(MANIFEST_PATH)), 1)
                self.assertEqual(len(requests("/artifacts/update.bin")), 1)
                self.assertFalse(os.path.exists(self.record))
                # The folder of the running download is untouched.
                self.assertEqual(self.tmpdir_entries(), in_use)
                self.assertEqual(sorted(os.listdir(os.path.join(self.tmpdir, in_use[0]))),
                                 [".update-folder", PRODUCT_NAME + "-0.2.0-download"])
            finally:
                second.stop()
        finally:
            first.stop(sig=9)

        # The killed shell's folder is left, beside one of an older interrupted run, a hand-off of an hour ago whose
        # installer may still be running from it, and things that are not ours.
        leftovers = [PRODUCT_NAME + "-0.1.9-updater-Ab12Cd", PRODUCT_NAME + "-0.1.8-updater-Cd34Ef",
                     "Other-0.1.0-updater-Ab12Cd", PRODUCT_NAME + "-notes"]
        for name, file in zip(leftovers, [PRODUCT_NAME + "-0.1.9-download", "installer.exe", "sub", "sub"]):
            os.makedirs(os.path.join(self.tmpdir, name))
            with open(os.path.join(self.tmpdir, name, file), "wb"):
                pass
        for name in leftovers[:2]:
            with open(os.path.join(self.tmpdir, name, ".update-folder"), "w") as marker:
                marker.write(PRODUCT_NAME + " update folder\n")
        with open(os.path.join(self.tmpdir, leftovers[1], ".update-record"), "w") as record:
            record.write("state handed-off\nat %d\ninstallation 2f\nartifact 00\n" % (int(time.time()) - 3600))
        self.assertEqual(len(self.tmpdir_entries()), 5)

        status, lines = self.run_shell()
        self.assertEqual((status, lines), (0, []))
        harness.poll("the installer's record", lambda: os.path.exists(self.record), timeout=GUARD_SECONDS)
        entries = self.tmpdir_entries()
        self.assertEqual(len([e for e in entries if e not in leftovers[1:]]), 1, entries)
        self.assertNotIn(in_use[0], entries)
        self.assertNotIn(leftovers[0], entries)
        self.assertIn(leftovers[1], entries)
        self.assertIn(leftovers[2], entries)
        self.assertIn(leftovers[3], entries)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + TEST_NAMES, verbosity=2)
