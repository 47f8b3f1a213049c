#!/usr/bin/env python3
"""End-to-end: delta updates with the real test-site shell, its update helper and a loopback HTTPS server. A shell
that kept the artifact of its own version asks for the patch alone and hands off the artifact rebuilt from it; a
patch that fails in any way falls back to the whole artifact in the same start, with no line; the first start of a
version that an installer installed keeps that installer's artifact in the data folder, and the next update uses it.

  e2e_delta_test.py SHELL_BINARY PAGE_BRIDGE_EXTENSION TESTSITE_SECRET_KEY [UPDATE_HELPER] [TEST...]

ERVO_STUDIO_TESTSITE_NEXT_BINARY names the same test-site shell built as the next minor version, which the stand-in
installer puts in place of the installed shell; ERVO_RELEASE_TOOL the release tool that makes and signs the patches
(the artifacts are signed by minisign itself, a patch of another maker's key too). Runs inside with-test-net, in a
mount namespace of its own (the cases that need another file system mount a tmpfs in their own folders). Fixtures in
e2e_fixture.py.
"""

import base64
import hashlib
import json
import os
import platform
import shutil
import subprocess
import sys
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_fixture  # noqa: E402
from e2e_fixture import GUARD_SECONDS, MANIFEST_PATH, PRODUCT_NAME, ShellUpdateCase, harness  # noqa: E402

NEXT_SHELL = os.environ.get("ERVO_STUDIO_TESTSITE_NEXT_BINARY")
RELEASE_TOOL = os.environ.get("ERVO_RELEASE_TOOL")
IDENTIFIER = "com.halvette.studio"  # names the shell's data folder
ARTIFACT_PATH = "/artifacts/update.zip"
PATCH_PATH = "/artifacts/update.patch"
PAYLOAD_BYTES = 3 * 1024 * 1024
# The patch of a small change to an artifact of a few MB is a small share of it.
PATCH_SHARE_LIMIT = 0.05
PLATFORM_KEY = "linux-" + {"amd64": "x86_64", "arm64": "aarch64"}.get(platform.machine().lower(), platform.machine())


def version_of(binary):
    return e2e_fixture.build_settings.of_executable(binary)["version"]


def minor_after(version):
    major, minor = version.split(".")[:2]
    return "%s.%d.0" % (major, int(minor) + 1)


def stored_zip(path, installer, payload):
    """A stored (uncompressed) ZIP with the script installer.exe and payload.bin: a small change to the payload stays
    a small change to the archive."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as archive:
        for name, data, mode in (("installer.exe", installer, 0o100755), ("payload.bin", payload, 0o100644)):
            info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
            info.external_attr = mode << 16
            archive.writestr(info, data)
    with open(path, "rb") as archive:
        return archive.read()


def changed(payload, seed):
    """`payload` with 64 bytes changed in its middle."""
    middle = len(payload) // 2
    return payload[:middle] + hashlib.sha256(seed).digest() * 2 + payload[middle + 64:]


class DeltaUpdate(ShellUpdateCase):
    def setUp(self):
        super().setUp()
        if not e2e_fixture.UPDATE_HELPER:
            self.skipTest("the update flow runs in the shell itself in this build")
        self.version = version_of(e2e_fixture.SHELL)
        self.offered = minor_after(self.version)
        self.data_folder = os.path.join(self.home, "data", IDENTIFIER)

    # --- fixtures -------------------------------------------------------------------------------------------------

    def installer(self, put_in_place=None):
        """A stand-in installer.exe: records the digest of the payload.bin beside it, its process and its program
        path; with `put_in_place` (source, target), first puts the shell `source` in place of `target`, as an
        installer of that version would."""
        return ("#!%s\nimport hashlib, json, os, shutil, sys\n"
                "here = os.path.dirname(os.path.abspath(sys.argv[0]))\n"
                "put = %r\n"
                "if put:\n"
                "    shutil.copy2(put[0], put[1] + '.new')\n"
                "    os.rename(put[1] + '.new', put[1])\n"
                "with open(os.path.join(here, 'payload.bin'), 'rb') as payload:\n"
                "    digest = hashlib.sha256(payload.read()).hexdigest()\n"
                "with open(%r + '.part', 'w') as out:\n"
                "    json.dump({'payload': digest, 'pid': os.getpid(), 'argv0': sys.argv[0]}, out)\n"
                "os.rename(%r + '.part', %r)\n"
                % (sys.executable, put_in_place, self.record, self.record, self.record)).encode()

    def release(self, name, payload, put_in_place=None):
        """Writes the release's artifact (a stored ZIP) into the case folder; gives (path, bytes)."""
        path = os.path.join(self.case_dir, name)
        return path, stored_zip(path, self.installer(put_in_place), payload)

    def sign_file(self, path, version, secret_key=None):
        subprocess.run(["minisign", "-S", "-s", secret_key or e2e_fixture.SECRET_KEY, "-m", path, "-x",
                        path + ".minisig", "-t", "version:" + version], check=True, stdout=subprocess.DEVNULL,
                       stdin=subprocess.DEVNULL)
        with open(path + ".minisig", "rb") as signature:
            return base64.b64encode(signature.read()).decode()

    def make_patch(self, old_path, new_path, patch_path):
        """The maker's patch: `ervo-release delta`, which writes it only once it rebuilds NEW exactly."""
        subprocess.run([RELEASE_TOOL, "delta", "--from", old_path, "--to", new_path, "-o", patch_path, "--force"],
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        with open(patch_path, "rb") as patch:
            return patch.read()

    def sign_patch(self, path, version):
        """The maker's signature of a patch: `ervo-release sign --version`, as base64 of the .sig file."""
        subprocess.run([RELEASE_TOOL, "sign", "-s", e2e_fixture.SECRET_KEY, "--version", version, path], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        with open(path + ".sig", "rb") as signature:
            return base64.b64encode(signature.read()).decode()

    def other_key(self):
        """A minisign key pair of its own (another maker's key); gives the secret key's path."""
        folder = os.path.join(self.case_dir, "other-key")
        os.makedirs(folder)
        secret = os.path.join(folder, "other.key")
        subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(folder, "other.pub"), "-s", secret], check=True,
                       stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        return secret

    def serve(self, version, artifact, signature, deltas=(), patch=None):
        """Offers `version` in platform form, with `deltas` (dicts) in its entry, the artifact and the patch (none:
        404)."""
        entry = {"url": "https://studio.test" + ARTIFACT_PATH, "signature": signature, "deltas": list(deltas)}
        routes = {MANIFEST_PATH: {"json": {"version": version, "pub_date": "2026-12-01T10:00:00Z",
                                           "platforms": {PLATFORM_KEY: entry}}},
                  ARTIFACT_PATH: {"body_base64": base64.b64encode(artifact).decode(),
                                  "headers": {"Content-Type": "application/octet-stream"}},
                  "*": e2e_fixture.PAGE}
        routes[PATCH_PATH] = ({"status": 404, "body": "no patch here"} if patch is None else
                              {"body_base64": base64.b64encode(patch).decode(),
                               "headers": {"Content-Type": "application/octet-stream"}})
        self.server.set_routes(routes)

    def delta(self, from_version, signature):
        return {"from": from_version, "url": "https://studio.test" + PATCH_PATH, "signature": signature}

    def installation_key(self, shell_path):
        return os.path.realpath(shell_path).encode().hex()

    def write_base(self, artifact, version, installation, length=None):
        """A base as a first start keeps it: update-base/artifact and its record."""
        folder = os.path.join(self.data_folder, "update-base")
        os.makedirs(folder, mode=0o700)
        with open(os.path.join(folder, "artifact"), "wb") as out:
            out.write(artifact)
        with open(os.path.join(folder, "record"), "w") as out:
            out.write("version %s\ninstallation %s\nlength %d\n" % (version, installation,
                                                                    len(artifact) if length is None else length))

    def served(self, path, since):
        return [r for r in self.server.requests[since:] if r["path"] == path]

    def run_to_hand_off(self):
        """Starts the shell; it must hand off (exit 0, no line) and the installer must run. Gives its record."""
        status, lines = self.run_shell()
        self.assertEqual((status, lines), (0, []))
        harness.poll("the installer's record", lambda: os.path.exists(self.record), timeout=GUARD_SECONDS)
        with open(self.record) as record:
            seen = json.load(record)
        os.remove(self.record)
        return seen

    def update_folder(self):
        """The one update folder in the case's temporary folder."""
        entries = self.tmpdir_entries()
        self.assertEqual(len(entries), 1, entries)
        return os.path.join(self.tmpdir, entries[0])

    # --- a shell that kept the base of its version ----------------------------------------------------------------

    def test_a_patch_rebuilds_the_artifact_or_falls_back_to_it(self):
        payload = os.urandom(PAYLOAD_BYTES)
        old_path, old = self.release("old.zip", payload)
        new_payload = changed(payload, b"new")
        new_path, new = self.release("new.zip", new_payload)
        signature = self.sign_file(new_path, self.offered)
        patch_path = os.path.join(self.case_dir, "update.patch")
        patch = self.make_patch(old_path, new_path, patch_path)
        patch_signature = self.sign_patch(patch_path, self.offered)
        other_secret = self.other_key()
        installation = self.installation_key(self.shell_path)

        # A patch that rebuilds another artifact (the same base, another change), signed with the maker's key.
        elsewhere_path, _ = self.release("elsewhere.zip", changed(payload, b"elsewhere"))
        wrong_target = self.make_patch(old_path, elsewhere_path, os.path.join(self.case_dir, "elsewhere.patch"))
        wrong_target_signature = self.sign_patch(os.path.join(self.case_dir, "elsewhere.patch"), self.offered)
        # The patch signed by another key; bytes that are no patch, signed by the maker.
        with open(os.path.join(self.case_dir, "other.patch"), "wb") as out:
            out.write(patch)
        other_key_signature = self.sign_file(os.path.join(self.case_dir, "other.patch"), self.offered, other_secret)
        garbage = os.urandom(len(patch))
        with open(os.path.join(self.case_dir, "garbage.patch"), "wb") as out:
            out.write(garbage)
        garbage_signature = self.sign_patch(os.path.join(self.case_dir, "garbage.patch"), self.offered)
        corrupted = bytearray(patch)
        corrupted[len(corrupted) // 2] ^= 0x01

        sys.stderr.write("\n[delta] artifact %d bytes, patch %d bytes (%.2f %%)\n"
                         % (len(new), len(patch), 100.0 * len(patch) / len(new)))
        self.assertLessEqual(len(patch), PATCH_SHARE_LIMIT * len(new))

        # (name, kept base: (artifact, version, installation, length), served patch, delta signature, from,
        #  patch requests, artifact requests)
        v = self.version
        rows = [
            ("the patch alone", (old, v, installation, None), patch, patch_signature, v, 1, 0),
            ("a patch corrupted on its way", (old, v, installation, None), bytes(corrupted), patch_signature, v, 1, 1),
            ("a signed patch that is no patch", (old, v, installation, None), garbage, garbage_signature, v, 1, 1),
            ("a patch signed by another key", (old, v, installation, None), patch, other_key_signature, v, 1, 1),
            ("a patch that rebuilds another artifact", (old, v, installation, None), wrong_target,
             wrong_target_signature, v, 1, 1),
            ("the patch missing (404)", (old, v, installation, None), None, patch_signature, v, 1, 1),
            ("a base that changed since it was kept", (changed(old, b"disk"), v, installation, None), patch,
             patch_signature, v, 1, 1),
            ("no kept base", None, patch, patch_signature, v, 0, 1),
            ("a base of another installation", (old, v, "2f6f74686572", None), patch, patch_signature, v, 0, 1),
            ("a base of another version", (old, "0.0.1", installation, None), patch, patch_signature, v, 0, 1),
            ("a base of another length than its record", (old, v, installation, len(old) + 1), patch,
             patch_signature, v, 0, 1),
            ("only a patch from another version", (old, v, installation, None), patch, patch_signature, "0.0.1", 0,
             1),
        ]
        for name, base, served_patch, delta_signature, from_version, patch_requests, artifact_requests in rows:
            with self.subTest(name):
                for entry in self.tmpdir_entries():
                    shutil.rmtree(os.path.join(self.tmpdir, entry))
                shutil.rmtree(os.path.join(self.data_folder, "update-base"), ignore_errors=True)
                if base is not None:
                    self.write_base(*base)
                self.serve(self.offered, new, signature, [self.delta(from_version, delta_signature)], served_patch)
                since = len(self.server.requests)
                seen = self.run_to_hand_off()
                # The installer runs from exactly the release's artifact, whichever way it came.
                self.assertEqual(seen["payload"], hashlib.sha256(new_payload).hexdigest())
                folder = self.update_folder()
                with open(os.path.join(folder, "%s-%s-download" % (PRODUCT_NAME, self.offered)), "rb") as kept:
                    self.assertTrue(kept.read() == new, "the artifact handed off is the release's")
                self.assertEqual([e for e in os.listdir(folder) if e.endswith("-patch")], [])
                patches = self.served(PATCH_PATH, since)
                artifacts = self.served(ARTIFACT_PATH, since)
                self.assertEqual((len(patches), len(artifacts)), (patch_requests, artifact_requests))
                if patch_requests and not artifact_requests:
                    self.assertEqual(sum(r["sent"] for r in patches), len(patch))
                    self.assertLessEqual(sum(r["sent"] for r in patches), PATCH_SHARE_LIMIT * len(new))


    # --- the base kept at the first start of the installed version, across the processes -------------------------

    def fresh_installation(self, name):
        """Folders and an installed shell of their own for one row."""
        root = os.path.join(self.case_dir, name)
        self.tmpdir, self.home, self.runtime = (os.path.join(root, part) for part in ("tmp", "home", "runtime"))
        for folder in (self.tmpdir, self.home):
            os.makedirs(folder)
        os.makedirs(self.runtime, mode=0o700)
        self.record = os.path.join(root, "installer-record.json")
        self.data_folder = os.path.join(self.home, "data", IDENTIFIER)
        self.shell_path = harness.install_shell(os.path.join(root, "bin"), e2e_fixture.SHELL, [e2e_fixture.EXTENSION],
                                                e2e_fixture.UPDATE_HELPER, name="ervo-studio-testsite")

    def run_until_the_helper_is_done(self):
        """Starts the shell, waits for its check and its update helper's end, and stops it. Gives its update lines."""
        helper = os.path.realpath(os.path.join(os.path.dirname(self.shell_path), "ervo-update"))
        since = len(self.server.requests)
        run = self.start_shell()
        try:
            harness.poll("the update check", lambda: bool(self.served(MANIFEST_PATH, since)), timeout=GUARD_SECONDS)
            harness.poll("the update helper's end", lambda: not harness.processes_of(helper), timeout=GUARD_SECONDS)
            self.assertIsNone(run.poll())
        finally:
            run.stop()
        return run.update_lines()

    def test_the_installed_versions_first_start_keeps_its_artifact_for_the_next_update(self):
        if not NEXT_SHELL:
            self.skipTest("no shell of the next version in this build")
        installed_version = version_of(NEXT_SHELL)
        next_version = minor_after(installed_version)
        self.assertEqual(installed_version, self.offered)
        # (name, a file system of its own for update-base: its size; None: the data folder's, which the temporary
        # folder shares, kept)
        rows = [("moved within one file system", None, True), ("copied to another file system", "64m", True),
                ("another file system without room for it", "1m", False)]
        for number, (name, size, kept) in enumerate(rows):
            with self.subTest(name):
                self.fresh_installation("row%d" % number)
                base_folder = os.path.join(self.data_folder, "update-base")
                if size:
                    os.makedirs(base_folder)
                    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0700" % size, "tmpfs", base_folder],
                                   check=True)
                    self.addCleanup(subprocess.run, ["umount", base_folder], check=True)

                # The running version hands the next one off; its installer puts the next version's shell in place.
                payload = os.urandom(PAYLOAD_BYTES)
                first_path, first = self.release("first-%d.zip" % number, payload,
                                                 put_in_place=(NEXT_SHELL, self.shell_path))
                self.serve(installed_version, first, self.sign_file(first_path, installed_version))
                seen = self.run_to_hand_off()
                self.wait_for_end(seen["pid"])
                with open(self.shell_path, "rb") as shell, open(NEXT_SHELL, "rb") as next_shell:
                    self.assertTrue(shell.read() == next_shell.read(), "the next version is installed")
                hand_off = self.update_folder()
                download = os.path.join(hand_off, "%s-%s-download" % (PRODUCT_NAME, installed_version))
                self.assertTrue(os.path.isfile(download))

                # Its first start keeps the artifact it was installed from, and says nothing of it.
                self.server.set_routes({MANIFEST_PATH: {"status": 204}, "*": e2e_fixture.PAGE})
                self.assertEqual(self.run_until_the_helper_is_done(), [])
                if kept:
                    with open(os.path.join(base_folder, "artifact"), "rb") as base:
                        self.assertTrue(base.read() == first, "the base is the installed version's artifact")
                    with open(os.path.join(base_folder, "record")) as record:
                        self.assertEqual(record.read(), "version %s\ninstallation %s\nlength %d\n" % (
                            installed_version, self.installation_key(self.shell_path), len(first)))
                    self.assertEqual(sorted(os.listdir(base_folder)), ["artifact", "record"])
                    for entry in ("artifact", "record"):
                        self.assertEqual(os.stat(os.path.join(base_folder, entry)).st_mode & 0o777, 0o600)
                    self.assertFalse(os.path.exists(download), "moved, not copied and left")
                else:
                    self.assertEqual(os.listdir(base_folder), [], "nothing half-written is left")
                    self.assertTrue(os.path.isfile(download))

                # Its next update asks for the patch alone when it kept the base, else for the whole artifact.
                next_payload = changed(payload, b"next")
                second_path, second = self.release("second-%d.zip" % number, next_payload)
                patch_path = os.path.join(self.case_dir, "second-%d.patch" % number)
                patch = self.make_patch(first_path, second_path, patch_path)
                self.serve(next_version, second, self.sign_file(second_path, next_version),
                           [self.delta(installed_version, self.sign_patch(patch_path, next_version))], patch)
                since = len(self.server.requests)
                seen = self.run_to_hand_off()
                self.assertEqual(seen["payload"], hashlib.sha256(next_payload).hexdigest())
                patches = self.served(PATCH_PATH, since)
                artifacts = self.served(ARTIFACT_PATH, since)
                self.assertEqual((len(patches), len(artifacts)), (1, 0) if kept else (0, 1))
                if kept:
                    self.assertEqual(patches[0]["sent"], len(patch))
                    self.assertLessEqual(len(patch), PATCH_SHARE_LIMIT * len(second))

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + e2e_fixture.TEST_NAMES, verbosity=2)
