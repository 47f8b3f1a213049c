#!/usr/bin/env python3
"""End-to-end: the real test-site shell updating on an unusual machine: a second shell while the installer still
runs, temporary folders where nothing may run or nothing fits, an update lock whose folder cannot serve, the user's
own folders beside the updater's, an interrupted download, a large artifact.

  e2e_hostile_machine_test.py SHELL_BINARY PAGE_BRIDGE_EXTENSION TESTSITE_SECRET_KEY [UPDATE_HELPER] [TEST...]

Runs inside with-test-net, in a mount namespace of its own: the class mounts private tmpfs folders on /tmp and
/var/tmp (the shared temporary folders the shell falls back to), so nothing here reaches the machine's, and keeps
its scratch files below ERVO_E2E_SCRATCH_PARENT (a folder of the build). Fixtures in e2e_fixture.py.
"""

import base64
import fcntl
import json
import os
import re
import shutil
import subprocess
import signal
import sys
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_fixture  # noqa: E402
import private_tmp  # noqa: E402
from e2e_fixture import (DIRECTORY_NAME, GUARD_SECONDS, MANIFEST_PATH, PRODUCT_NAME, TEST_NAMES,  # noqa: E402
                         ShellUpdateCase, harness, make_zip)

SCRATCH_PARENT = os.environ.get("ERVO_E2E_SCRATCH_PARENT")
SETTINGS = e2e_fixture.build_settings.of_executable(e2e_fixture.SHELL) if e2e_fixture.SHELL else {}
ARTIFACT_PATH = "/artifacts/update.bin"
# The update helper's peak resident size for an artifact well above it: verification and extraction must read the
# file in pieces, whatever its size.
HELPER_PEAK_LIMIT_KIB = 64 * 1024
LARGE_ARTIFACT_MIB = 160
INSTALLER_SECONDS = 20
WATCH_SECONDS = 10


SHELL_FOR_SANITIZER_CHECK = sys.argv[1] if len(sys.argv) > 1 else ""
RESUMED_ARTIFACT_MIB = 256
SIGNATURE_FAILED = "The signature verification failed"


def write_installer_zip(path, record, mib):
    """A stored ZIP of `mib` MiB and more whose installer.exe is a shell script that touches `record` and ends before
    its padding of random bytes, which it never reads."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as archive:
        info = zipfile.ZipInfo("installer.exe", date_time=(2026, 1, 1, 0, 0, 0))
        info.external_attr = 0o100755 << 16
        with archive.open(info, "w", force_zip64=True) as entry:
            entry.write(("#!/bin/sh\ntouch '%s'\nexit 0\n" % record).encode())
            block = os.urandom(1 << 20)
            for _ in range(mib):
                entry.write(block.replace(b"\n", b" "))


def open_by_any_process(paths):
    """Whether a process of this user has one of `paths` open."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            for fd in os.listdir("/proc/%s/fd" % pid):
                if os.readlink("/proc/%s/fd/%s" % (pid, fd)) in paths:
                    return True
        except OSError:
            continue  # ended meanwhile, or another user's
    return False


def links_a_sanitizer(program):
    """Whether `program` needs a sanitizer's runtime library (an ASan, UBSan or TSan build)."""
    dynamic = subprocess.run(["readelf", "-d", program], capture_output=True, text=True).stdout
    return any(name in dynamic for name in ("[libasan.so", "[libubsan.so", "[libtsan.so", "[liblsan.so"))


def mount(*args):
    subprocess.run(["mount"] + list(args), check=True)


def helper_pids(shell_pid):
    """The update helpers that the shell `shell_pid` started and that still run."""
    return harness.child_processes(
        shell_pid, lambda pid: os.path.basename(os.readlink("/proc/%d/exe" % pid)) == "ervo-update")


def vm_hwm_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def folders_in_use():
    """The paths this run lives in: the checkout, the build and its scratch files (a clone under /tmp holds all of
    them)."""
    used = [os.path.abspath(__file__), os.path.abspath(sys.argv[0]), tempfile.gettempdir()]
    used += [os.path.abspath(path) for path in sys.argv[1:5]]
    used += [os.environ[name] for name in ("ERVO_TEST_CA_DIR", "ERVO_E2E_SCRATCH_PARENT") if os.environ.get(name)]
    return used


def mount_private(folder):
    """A fresh tmpfs on `folder`, through which the entries this run lives in stay reachable (bound back in)."""
    private_tmp.mount_tmpfs_keeping(folder, folders_in_use(), "size=256m,mode=1777")


class HostileMachine(ShellUpdateCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        for folder in ("/tmp", "/var/tmp"):
            mount_private(folder)

    @classmethod
    def tearDownClass(cls):
        for folder in ("/var/tmp", "/tmp"):
            subprocess.run(["umount", "-l", folder], check=False)
        super().tearDownClass()

    def requests(self, path, since):
        return [r for r in self.server.requests[since:] if r["path"] == path]

    def offer_zip(self, installer, legacy=False):
        artifact = make_zip([("installer.exe", installer)])
        self.offer(artifact, self.sign(artifact, "version:0.2.0", legacy=legacy), artifact_path=ARTIFACT_PATH)
        return artifact

    def assert_handed_off(self):
        """Runs the shell: it must hand off (exit 0, no line) and the installer must run. Returns its record."""
        status, lines = self.run_shell()
        self.assertEqual((status, lines), (0, []))
        harness.poll("the installer's record", lambda: os.path.exists(self.record), timeout=GUARD_SECONDS)
        with open(self.record) as record:
            return json.load(record)

    def watch_helper_peak(self, run):
        """The peak resident size (VmHWM, KiB) of each update helper of `run`, read until the shell has ended or
        written its line."""
        peak = {}
        deadline = time.monotonic() + GUARD_SECONDS
        while run.poll() is None and not run.update_lines() and time.monotonic() < deadline:
            for pid in helper_pids(run.process.pid):
                value = vm_hwm_kib(pid)
                if value is not None:
                    peak[pid] = max(peak.get(pid, 0), value)
            time.sleep(0.005)
        return peak

    def mount_tmpdir(self, size):
        mount("-t", "tmpfs", "-o", "size=%s,mode=0700" % size, "tmpfs", self.tmpdir)
        self.addCleanup(subprocess.run, ["umount", self.tmpdir], check=True)

    def offer_file(self, path):
        subprocess.run(["minisign", "-S", "-s", e2e_fixture.SECRET_KEY, "-m", path, "-x", path + ".minisig", "-t",
                        "version:0.2.0"], check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        with open(path + ".minisig", "rb") as signature:
            signed = base64.b64encode(signature.read()).decode()
        self.offer(None, signed, artifact_path=ARTIFACT_PATH,
                   artifact_route={"body_file": path, "headers": {"Content-Type": "application/octet-stream"}})

    def assert_refused_before_extraction(self, total_pattern):
        """Runs the shell: one line refusing the extraction for want of space; nothing is left and nothing ran."""
        status, lines = self.run_shell()
        self.assertIsNone(status, "the shell keeps running after a failed update")
        self.assertEqual(len(lines), 1, lines)
        folder = re.escape(self.tmpdir) + "/" + re.escape(PRODUCT_NAME) + r"-0\.2\.0-updater-[A-Za-z0-9]{6}/payload"
        self.assertRegex(lines[0], r"^\[update\] not enough free space to extract the archive in %s: %s bytes to "
                                   r"write, \d+ bytes free, of which an update keeps \d+ MiB$" % (folder, total_pattern))
        self.assertEqual(self.tmpdir_entries(), [])
        self.assertEqual([e for e in os.listdir("/tmp") if e.startswith(PRODUCT_NAME + "-")], [])
        self.assertFalse(os.path.exists(self.record), "no installer may have run")

    # Row 4 of the extraction: what the archive's directory says it writes is counted before anything is written, a
    # stored ZIP as much as one that inflates far beyond its size.

    def test_an_update_whose_extraction_does_not_fit_is_refused_before_it(self):
        stored = os.path.join(self.case_dir, "stored.zip")
        with zipfile.ZipFile(stored, "w", zipfile.ZIP_STORED) as archive:
            info = zipfile.ZipInfo("installer.exe", date_time=(2026, 1, 1, 0, 0, 0))
            with archive.open(info, "w", force_zip64=True) as entry:
                block = os.urandom(1 << 20)
                for _ in range(100):
                    entry.write(block)
        # 100 MiB fit the 170 MiB folder for the download, not twice over with the extraction.
        self.mount_tmpdir("170m")
        self.offer_file(stored)
        self.assert_refused_before_extraction("104857600")
        os.remove(stored)

    def test_an_archive_that_inflates_beyond_the_folder_is_refused_before_it(self):
        inflating = os.path.join(self.case_dir, "inflating.zip")
        with zipfile.ZipFile(inflating, "w", zipfile.ZIP_DEFLATED) as archive:
            info = zipfile.ZipInfo("installer.exe", date_time=(2026, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            with archive.open(info, "w", force_zip64=True) as entry:
                zeros = bytes(1 << 20)
                for _ in range(1024):
                    entry.write(zeros)
        self.assertLess(os.path.getsize(inflating), 2 << 20)
        self.mount_tmpdir("300m")
        self.offer_file(inflating)
        self.assert_refused_before_extraction("1073741824")

    # Row 5 of the extraction: the margin grows with the update, so that a small one fits where little is free.

    def test_a_small_update_fits_a_nearly_full_folder(self):
        self.mount_tmpdir("40m")
        self.offer_zip(self.installer_script())
        record = self.assert_handed_off()
        # <tmpdir>/<update folder>/payload/<installer>
        self.assertEqual(os.path.dirname(os.path.dirname(os.path.dirname(record["argv"][0]))), self.tmpdir)

    # Row 8 of the extraction: the helper stays small whatever the archive and the manifest hold.

    def test_many_entries_or_a_largest_manifest_keep_the_helper_small(self):
        if links_a_sanitizer(e2e_fixture.UPDATE_HELPER or SHELL_FOR_SANITIZER_CHECK):
            self.skipTest("a sanitizer build's shadow memory and quarantine are no measure of the helper's size")
        many = os.path.join(self.case_dir, "many.zip")
        entries = 300000
        with zipfile.ZipFile(many, "w", zipfile.ZIP_STORED) as archive:
            archive.writestr(zipfile.ZipInfo("installer.exe", (2026, 1, 1, 0, 0, 0)), self.installer_script())
            for i in range(entries - 1):
                archive.writestr(zipfile.ZipInfo("files/%d" % i, (2026, 1, 1, 0, 0, 0)), b"")
        small = make_zip([("installer.exe", self.installer_script())])
        signature = self.sign(small, "version:0.2.0")
        manifest = {"version": "0.2.0", "url": "https://studio.test" + ARTIFACT_PATH, "signature": signature,
                    "notes": ""}
        manifest["notes"] = "n" * (SETTINGS["max_manifest_bytes"] - len(json.dumps(manifest)))
        largest_manifest = json.dumps(manifest)
        self.assertEqual(len(largest_manifest), SETTINGS["max_manifest_bytes"])
        cases = [("%d entries" % entries, lambda: self.offer_file(many),
                  "[update] cannot read the archive %s/" % self.tmpdir),
                 ("a manifest of the largest size",
                  lambda: self.offer(small, signature, artifact_path=ARTIFACT_PATH, manifest_route={
                      "body": largest_manifest, "headers": {"Content-Type": "application/json"}}), None)]
        for name, offer, line in cases:
            with self.subTest(name):
                offer()
                run = self.start_shell()
                try:
                    peak = self.watch_helper_peak(run)
                    if line is None:
                        self.assertEqual((run.poll(), run.update_lines()), (0, []))
                    else:
                        self.assertEqual(len(run.update_lines()), 1, run.update_lines())
                        self.assertTrue(run.update_lines()[0].startswith(line), run.update_lines())
                        self.assertTrue(run.update_lines()[0].endswith(
                            ": it has %d entries, more than the 65535 an update may hold" % entries))
                finally:
                    run.stop()
                self.assertEqual(len(peak), 1, peak)
                print("helper peak %d KiB with %s" % (max(peak.values()), name), file=sys.stderr)
                self.assertLess(max(peak.values()), HELPER_PEAK_LIMIT_KIB)
                for entry in self.tmpdir_entries():
                    subprocess.run(["rm", "-rf", os.path.join(self.tmpdir, entry)], check=True)
                if os.path.exists(self.record):
                    os.remove(self.record)

    # Row 5: a shell that starts while the first one's installer still runs starts no second download or
    # installer, writes nothing and keeps running.

    def test_second_shell_while_the_installer_runs(self):
        runs = os.path.join(self.case_dir, "installer-runs")
        # The installer lets go of the shell's standard error, which the test reads to its end when the shell ends.
        installer = ("#!/bin/sh\nexec >/dev/null 2>&1\necho run >> '%s'\nsleep %d\n" % (runs, INSTALLER_SECONDS)).encode()
        self.offer_zip(installer)
        since = len(self.server.requests)
        first = self.start_shell()
        try:
            first.wait_for_line_or_exit()
            self.assertEqual((first.poll(), first.update_lines()), (0, []))
        finally:
            first.stop()
        harness.poll("the installer", lambda: os.path.exists(runs), timeout=GUARD_SECONDS)
        started = time.monotonic()
        second = self.start_shell()
        try:
            # Long enough for a second check, download and installer (a second shell that updated would have
            # ended by now), and still within the first installer's run.
            time.sleep(WATCH_SECONDS)
            self.assertLess(time.monotonic() - started, INSTALLER_SECONDS, "the installer must still be running")
            self.assertIsNone(second.poll(), second.errors.snapshot())
            self.assertEqual(second.update_lines(), [])
            self.assertEqual(len(self.requests(ARTIFACT_PATH, since)), 1)
            self.assertEqual(len(self.requests(MANIFEST_PATH, since)), 1, "the second shell does not even check")
            with open(runs) as log:
                self.assertEqual(log.read(), "run\n")
        finally:
            second.stop()

    # A hand-off of another copy of the shell (another installation of the same user) whose installer still runs
    # holds this copy's starts back no more: it checks and updates itself.

    def test_another_installations_hand_off_does_not_hold_this_one_back(self):
        runs = os.path.join(self.case_dir, "installer-runs")
        # The other copy's installer runs for a while (letting go of the shell's standard error, which the test reads
        # to its end when that shell ends); this copy's records how it was started.
        prelude = ("import time\nwith open(%r, 'a') as log:\n    log.write('run %%d\\n' %% os.getpid())\n"
                   "if open(%r).read().count('run') < 2:\n"
                   "    quiet = os.open(os.devnull, os.O_RDWR)\n    os.dup2(quiet, 1)\n    os.dup2(quiet, 2)\n"
                   "    time.sleep(%d)\n    sys.exit(0)\n" % (runs, runs, INSTALLER_SECONDS)).encode()
        self.offer_zip(self.installer_script().replace(b"import json, os, sys\n", b"import json, os, sys\n" + prelude))
        this_copy = self.shell_path
        self.shell_path = harness.install_shell(os.path.join(self.case_dir, "other-copy"), e2e_fixture.SHELL,
                                                [e2e_fixture.EXTENSION], e2e_fixture.UPDATE_HELPER,
                                                name="ervo-studio-testsite")
        other = self.start_shell()
        try:
            other.wait_for_line_or_exit()
            self.assertEqual((other.poll(), other.update_lines()), (0, []))
        finally:
            other.stop()
        harness.poll("the other copy's installer", lambda: os.path.exists(runs), timeout=GUARD_SECONDS)
        self.shell_path = this_copy
        since = len(self.server.requests)
        self.assert_handed_off()
        self.assertEqual(len(self.requests(MANIFEST_PATH, since)), 1)
        with open(runs) as log:
            first_installer = [int(line.split()[1]) for line in log]
        self.assertEqual(len(first_installer), 2)
        with open("/proc/%d/stat" % first_installer[0]) as stat_file:
            self.assertNotIn(stat_file.read().rsplit(")", 1)[1].split()[0], ("Z", "X"),
                             "the other copy's installer still runs")

    # A lock file that another user owns (here one that others may write too, and that its owner holds) is passed
    # over like a folder that cannot serve, in the runtime folder, the data folder and the temporary folder alike;
    # when no folder serves, the one line names each and why.

    def test_lock_file_of_another_user_is_passed_over(self):
        lock_name = PRODUCT_NAME + "-update.lock"
        data_folder = os.path.join(self.home, "data", "com.halvette.studio")
        cache_folder = os.path.join(self.home, "cache", "com.halvette.studio")
        held = []

        def plant(folder):
            os.makedirs(folder, exist_ok=True)
            path = os.path.join(folder, lock_name)
            descriptor = os.open(path, os.O_RDWR | os.O_CREAT, 0o666)
            os.fchmod(descriptor, 0o666)
            os.fchown(descriptor, 65534, 65534)
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
            held.append(descriptor)
            return path

        try:
            planted = [plant(self.runtime), plant(data_folder), plant(self.tmpdir)]
            self.offer_zip(self.installer_script())
            record = self.assert_handed_off()
            os.remove(self.record)
            self.assertTrue(record["argv"][0].startswith(self.tmpdir + "/"), record["argv"][0])
            for path in planted:
                self.assertEqual(os.stat(path).st_uid, 65534, "the other user's file stays as it was")
            for entry in self.tmpdir_entries():
                if entry != lock_name:
                    shutil.rmtree(os.path.join(self.tmpdir, entry))

            planted += [plant("/tmp"), plant("/var/tmp"), plant(cache_folder)]
            status, lines = self.run_shell()
            self.assertIsNone(status)
            self.assertEqual(len(lines), 1, lines)
            for path in planted:
                self.assertIn("cannot take the update lock %s: it belongs to another user" % path, lines[0])
            self.assertFalse(os.path.exists(self.record))
        finally:
            for descriptor in held:
                os.close(descriptor)
            for folder in ("/tmp", "/var/tmp"):
                if os.path.exists(os.path.join(folder, lock_name)):
                    os.remove(os.path.join(folder, lock_name))

    # Row 6: a temporary folder where the installer cannot run, or that cannot take the update, is found before the
    # download and passed over for the next one (here the shared /tmp).

    def test_temporary_folder_that_cannot_serve_is_passed_over(self):
        cases = [
            ("noexec", ["-t", "tmpfs", "-o", "size=128m,noexec", "tmpfs"]),
            ("read-only", ["-t", "tmpfs", "-o", "size=128m,ro", "tmpfs"]),
            ("full", ["-t", "tmpfs", "-o", "size=2m", "tmpfs"]),
        ]
        self.offer_zip(self.installer_script())
        for name, options in cases:
            with self.subTest(name):
                mount(*options, self.tmpdir)
                try:
                    since = len(self.server.requests)
                    record = self.assert_handed_off()
                    os.remove(self.record)
                    folder = os.path.dirname(os.path.dirname(record["argv"][0]))
                    self.assertEqual(os.path.dirname(folder), "/tmp")
                    self.assertRegex(os.path.basename(folder), DIRECTORY_NAME)
                    self.assertEqual(self.tmpdir_entries(), [])
                    self.assertEqual(len(self.requests(ARTIFACT_PATH, since)), 1)
                finally:
                    subprocess.run(["umount", self.tmpdir], check=True)
                    for entry in os.listdir("/tmp"):
                        if entry.startswith(PRODUCT_NAME + "-"):
                            shutil.rmtree(os.path.join("/tmp", entry))

    # Row 7: an update lock whose runtime folder is missing, read-only, or holds a directory or a link in the
    # lock's place falls back to the shell's own data folder; the update goes on, and the lock is removed with it.

    def test_lock_folder_that_cannot_serve_is_passed_over(self):
        lock_name = PRODUCT_NAME + "-update.lock"

        def missing():
            self.runtime = os.path.join(self.case_dir, "no-runtime")

        def read_only():
            mount("-t", "tmpfs", "-o", "ro,size=1m", "tmpfs", self.runtime)
            self.addCleanup(subprocess.run, ["umount", self.runtime], check=True)

        def a_directory():
            os.mkdir(os.path.join(self.runtime, lock_name))

        def a_link():
            os.symlink(os.path.join(self.case_dir, "elsewhere"), os.path.join(self.runtime, lock_name))

        self.offer_zip(self.installer_script())
        for name, prepare in [("missing", missing), ("read-only", read_only), ("a directory", a_directory),
                              ("a link", a_link)]:
            with self.subTest(name):
                self.setUp()
                self.offer_zip(self.installer_script())
                prepare()
                self.assert_handed_off()
                self.assertFalse(os.path.exists(os.path.join(self.case_dir, "elsewhere")))
                data_folder = os.path.join(self.home, "data")
                leftovers = [os.path.join(root, f) for root, _, files in os.walk(data_folder) for f in files
                             if f == lock_name]
                self.assertEqual(leftovers, [], "the lock is removed when released")

    # Row 8: the user's folders stay, whatever their names and ages, at starts with and without an update.

    def test_the_users_folders_are_never_removed(self):
        users = {PRODUCT_NAME + "-notes-updater-backup": "notes.txt",
                 PRODUCT_NAME + "-my project-updater-2024v1": "a.psd"}
        three_days_ago = time.time() - 3 * 86400
        for folder, file in users.items():
            os.makedirs(os.path.join(self.tmpdir, folder))
            with open(os.path.join(self.tmpdir, folder, file), "w") as out:
                out.write("the user's")
            os.utime(os.path.join(self.tmpdir, folder), (three_days_ago, three_days_ago))

        self.server.set_routes({MANIFEST_PATH: {"status": 204}, "*": e2e_fixture.PAGE})
        since = len(self.server.requests)
        run = self.start_shell()
        try:
            # The clean-up comes before the check.
            harness.poll("the check", lambda: self.requests(MANIFEST_PATH, since) != [], timeout=GUARD_SECONDS)
            harness.poll("the helper's end", lambda: helper_pids(run.process.pid) == [], timeout=GUARD_SECONDS)
            self.assertEqual(run.update_lines(), [])
        finally:
            run.stop()
        self.offer_zip(self.installer_script())
        self.assert_handed_off()
        entries = self.tmpdir_entries()
        self.assertEqual(len([e for e in entries if e not in users]), 1, entries)
        for folder, file in users.items():
            with open(os.path.join(self.tmpdir, folder, file)) as kept:
                self.assertEqual(kept.read(), "the user's")

    # Row 9: a download that a killed shell left unfinished is removed at the next start, also when that start is
    # offered no update.

    def test_an_interrupted_download_is_removed_at_the_next_start(self):
        artifact = make_zip([("installer.exe", self.installer_script())])
        self.offer(artifact, self.sign(artifact, "version:0.2.0"), artifact_path=ARTIFACT_PATH,
                   artifact_route={"body_base64": base64.b64encode(artifact).decode(), "stall": 10,
                                   "headers": {"Content-Length": str(len(artifact))}})
        killed = self.start_shell()
        try:
            harness.poll("the download", lambda: len(self.tmpdir_entries()) == 1, timeout=GUARD_SECONDS)
        finally:
            killed.stop(sig=9)
        time.sleep(0.5)  # its helper ends with it
        self.assertEqual(len(self.tmpdir_entries()), 1)

        self.server.set_routes({MANIFEST_PATH: {"status": 204}, "*": e2e_fixture.PAGE})
        run = self.start_shell()
        try:
            harness.poll("the interrupted download's removal", lambda: self.tmpdir_entries() == [], timeout=30)
            self.assertEqual(run.update_lines(), [])
            self.assertIsNone(run.poll())
        finally:
            run.stop()

    # Row 11: the helper's memory stays bounded for an artifact far above the bound, in both signature formats.

    def test_large_artifact_keeps_the_helper_small(self):
        if links_a_sanitizer(e2e_fixture.UPDATE_HELPER or SHELL_FOR_SANITIZER_CHECK):
            self.skipTest("a sanitizer build's shadow memory and quarantine are no measure of the helper's size")
        artifact_file = os.path.join(self.case_dir, "large.zip")
        write_installer_zip(artifact_file, self.record, LARGE_ARTIFACT_MIB)
        for legacy in (False, True):
            with self.subTest("legacy" if legacy else "prehashed"):
                if os.path.exists(self.record):
                    os.remove(self.record)
                subprocess.run(["minisign", "-S", "-s", e2e_fixture.SECRET_KEY, "-m", artifact_file, "-x",
                                artifact_file + ".minisig", "-t", "version:0.2.0"] + (["-l"] if legacy else []),
                               check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
                with open(artifact_file + ".minisig", "rb") as signature:
                    signed = base64.b64encode(signature.read()).decode()
                self.offer(None, signed, artifact_path=ARTIFACT_PATH,
                           artifact_route={"body_file": artifact_file,
                                           "headers": {"Content-Type": "application/octet-stream"}})
                run = self.start_shell()
                try:
                    peak = self.watch_helper_peak(run)
                    self.assertEqual((run.poll(), run.update_lines()), (0, []))
                finally:
                    run.stop()
                harness.poll("the installer's record", lambda: os.path.exists(self.record), timeout=GUARD_SECONDS)
                self.assertEqual(len(peak), 1, peak)
                helper_peak = max(peak.values())
                print("helper peak %d KiB for a %d MiB artifact" % (helper_peak, LARGE_ARTIFACT_MIB), file=sys.stderr)
                self.assertLess(helper_peak, HELPER_PEAK_LIMIT_KIB)
                for entry in self.tmpdir_entries():
                    subprocess.run(["rm", "-rf", os.path.join(self.tmpdir, entry)], check=True)

    # Resumable downloads: a download that a killed shell left goes on at the next start that is offered the same
    # artifact, with one ranged request for the rest; whatever the server answers, what runs is what was verified.

    def sign_file(self, path):
        subprocess.run(["minisign", "-S", "-s", e2e_fixture.SECRET_KEY, "-m", path, "-x", path + ".minisig", "-t",
                        "version:0.2.0"], check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        with open(path + ".minisig", "rb") as signature:
            return base64.b64encode(signature.read()).decode()

    def download_file(self):
        entries = self.tmpdir_entries()
        if len(entries) != 1:
            return None
        path = os.path.join(self.tmpdir, entries[0], PRODUCT_NAME + "-0.2.0-download")
        return path if os.path.exists(path) else None

    def kill_during_download(self, size):
        """Starts the shell, waits until its download file holds `size` bytes (where the server stalls), kills the
        shell and waits until its helper has let go of the folder. Returns the update folder."""
        run = self.start_shell()
        try:
            harness.poll("the download's first part", lambda: self.download_file() is not None
                         and os.path.getsize(self.download_file()) >= size, timeout=GUARD_SECONDS)
        finally:
            run.stop(sig=signal.SIGKILL)
        folder = os.path.dirname(self.download_file())
        held = {os.path.join(folder, name) for name in (".update-folder", PRODUCT_NAME + "-0.2.0-download")}
        harness.poll("the helper's end", lambda: not open_by_any_process(held), timeout=GUARD_SECONDS)
        with open(os.path.join(folder, ".update-record")) as record:
            self.assertIn("state partial\n", record.read())
        self.assertEqual(os.path.getsize(self.download_file()), size)
        return folder

    def assert_installed(self):
        """Runs the shell: it must hand off (exit 0, no line) and the installer (write_installer_zip's) must run."""
        status, lines = self.run_shell()
        self.assertEqual((status, lines), (0, []))
        harness.poll("the installer's mark", lambda: os.path.exists(self.record), timeout=GUARD_SECONDS)

    def remove_update_folders(self):
        for entry in self.tmpdir_entries():
            subprocess.run(["rm", "-rf", os.path.join(self.tmpdir, entry)], check=True)

    def interrupted_artifact(self, mib):
        """A signed artifact of about `mib` MiB in the case's folder (removed after the case), its route that
        honours ranges, and its length."""
        artifact_file = os.path.join(self.case_dir, "resumed.zip")
        write_installer_zip(artifact_file, self.record, mib)
        self.addCleanup(os.remove, artifact_file)
        route = {"body_file": artifact_file, "ranges": True,
                 "headers": {"Content-Type": "application/octet-stream", "ETag": '"r1"'}}
        return artifact_file, self.sign_file(artifact_file), route, os.path.getsize(artifact_file)

    def test_a_killed_download_goes_on_with_one_ranged_request(self):
        artifact_file, signed, route, length = self.interrupted_artifact(RESUMED_ARTIFACT_MIB)
        half = length // 2
        start = len(self.server.requests)
        self.offer(None, signed, artifact_path=ARTIFACT_PATH, artifact_route=[dict(route, stall=half), route])
        self.kill_during_download(half)

        since = len(self.server.requests)
        self.assert_installed()
        asked = self.requests(ARTIFACT_PATH, since)
        self.assertEqual(len(asked), 1, "one request for the rest")
        self.assertEqual(asked[0]["headers"].get("range"), "bytes=%d-" % half)
        self.assertEqual(asked[0]["headers"].get("if-range"), '"r1"')
        served = sum(request["sent"] for request in self.requests(ARTIFACT_PATH, start))
        print("served %d bytes for an artifact of %d (%.3f of it)" % (served, length, served / length),
              file=sys.stderr)
        self.assertLessEqual(served, 1.05 * length)
        self.remove_update_folders()

    def test_an_interrupted_download_whatever_the_server_answers_next(self):
        """The second start's answer: the whole artifact (a server that ignores Range, or whose validator changed)
        installs at once; a partial answer that does not continue the download, or a partial file changed between
        runs, fails with one line and leaves nothing, and the start after it downloads afresh and installs."""
        artifact_file, signed, route, length = self.interrupted_artifact(8)
        half = length // 2
        with open(artifact_file, "rb") as artifact:
            rest = artifact.read()[half:]
        partial = {"status": 206, "headers": {"ETag": '"r1"'}}
        cases = [
            ("ignores Range", dict(route, ranges=False), None, False),
            ("validator changed", dict(route, headers=dict(route["headers"], ETag='"r2"')), None, False),
            ("partial file tampered with", route, SIGNATURE_FAILED, True),
            ("another range", dict(partial, body_base64=base64.b64encode(rest[1:]).decode(),
                                   headers={"ETag": '"r1"', "Content-Range": "bytes %d-%d/%d" % (
                                       half + 1, length - 1, length)}), "does not continue the download", False),
            ("another length", dict(partial, body_base64=base64.b64encode(rest + b"x").decode(),
                                    headers={"ETag": '"r1"', "Content-Range": "bytes %d-%d/%d" % (
                                        half, length, length + 1)}), "does not continue the download", False),
            ("validator gone", dict(partial, body_base64=base64.b64encode(rest).decode(),
                                    headers={"Content-Range": "bytes %d-%d/%d" % (half, length - 1, length)}),
             "does not continue the download", False),
        ]
        for name, second, failure, tamper in cases:
            with self.subTest(name):
                self.remove_update_folders()
                if os.path.exists(self.record):
                    os.remove(self.record)
                self.offer(None, signed, artifact_path=ARTIFACT_PATH,
                           artifact_route=[dict(route, stall=half), second, route])
                folder = self.kill_during_download(half)
                if tamper:
                    with open(os.path.join(folder, PRODUCT_NAME + "-0.2.0-download"), "r+b") as kept:
                        kept.seek(1000)
                        byte = kept.read(1)
                        kept.seek(1000)
                        kept.write(bytes([byte[0] ^ 1]))
                since = len(self.server.requests)
                if failure:
                    status, lines = self.run_shell()
                    self.assertIsNone(status)
                    self.assertEqual(len(lines), 1, lines)
                    self.assertIn(failure, lines[0])
                    self.assertEqual(self.tmpdir_entries(), [], "a bad partial download is not kept")
                    self.assertFalse(os.path.exists(self.record))
                self.assert_installed()
                asked = self.requests(ARTIFACT_PATH, since)
                self.assertEqual(asked[0]["headers"].get("range"), "bytes=%d-" % half)
                if failure:
                    self.assertEqual(len(asked), 2)
                    self.assertNotIn("range", asked[1]["headers"], "the start after a failure begins afresh")
                else:
                    self.assertEqual(len(asked), 1)
        self.remove_update_folders()


if __name__ == "__main__":
    if SCRATCH_PARENT:
        os.makedirs(SCRATCH_PARENT, exist_ok=True)
        tempfile.tempdir = SCRATCH_PARENT
    unittest.main(argv=sys.argv[:1] + TEST_NAMES, verbosity=2)
