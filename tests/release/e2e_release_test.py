#!/usr/bin/env python3
"""End-to-end: a release made only with ervo-release is installed by the real shell.

  e2e_release_test.py ERVO_RELEASE SHELL_BINARY PAGE_BRIDGE_EXTENSION PUBLIC_KEY SECRET_KEY [UPDATE_HELPER]

The build made the key pair with `ervo-release keygen` and compiled its public key into SHELL_BINARY (a test-site
shell, site https://studio.test). Here the artifact, a ZIP holding an "installer.exe" that records how it was
started, is signed with `ervo-release sign`, the manifest written with `ervo-release manifest`, and both are served
over HTTPS on loopback. Runs inside with-test-net (studio.test resolves to this test's loopback address, the test CA
is trusted).
"""

import io
import json
import os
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

RELEASE, SHELL, EXTENSION, PUBLIC_KEY, SECRET_KEY = sys.argv[1:6] if len(sys.argv) >= 6 else (None,) * 5
UPDATE_HELPER = sys.argv[6] if len(sys.argv) >= 7 else None  # the update helper, where the update flow runs in a program of its own
GUARD_SECONDS = 120  # a hang guard only; nothing is asserted about time
# The key this Linux shell asks for (its installer kind is "unknown"), beside the Windows ones a release carries.
LINUX_KEY = "linux-" + os.uname().machine
PAGE = {"body": "<!doctype html><title>studio</title>", "headers": {"Content-Type": "text/html; charset=utf-8"}}


def release_tool(*args, stdout=subprocess.PIPE):
    return subprocess.run([RELEASE] + list(args), stdout=stdout, stderr=subprocess.PIPE, text=True,
                          stdin=subprocess.DEVNULL)


class ReleaseEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="ervo-release-e2e-")
        addr, ca = os.environ["ERVO_TEST_ADDR"], os.environ["ERVO_TEST_CA_DIR"]
        cls.server = TestServer({"*": PAGE}, addr, 443, os.path.join(ca, "server.pem"),
                                os.path.join(ca, "server.key")).start()
        cls.shell_path = harness.install_shell(os.path.join(cls.scratch, "bin"), SHELL, [EXTENSION], UPDATE_HELPER)
        cls.desktop = cls.enterClassContext(harness.Desktop(window_manager=False, screen="1280x800x24"))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def setUp(self):
        self.case_dir = tempfile.mkdtemp(dir=self.scratch, prefix=self._testMethodName + "-")
        self.tmpdir = os.path.join(self.case_dir, "tmp")
        os.makedirs(self.tmpdir)
        self.record = os.path.join(self.case_dir, "installer-record.json")
        self.release_dir = os.path.join(self.case_dir, "release")
        os.makedirs(self.release_dir)

    def make_release_zip(self):
        """update.zip holding an "installer.exe" script that records its arguments."""
        script = ("#!%s\nimport json, sys\nwith open(%r + '.part', 'w') as out:\n    json.dump(sys.argv, out)\n"
                  "import os\nos.rename(%r + '.part', %r)\n" % (sys.executable, self.record, self.record,
                                                                 self.record)).encode()
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
            info = zipfile.ZipInfo("installer.exe", date_time=(2026, 1, 1, 0, 0, 0))
            info.external_attr = (stat.S_IFREG | 0o755) << 16
            archive.writestr(info, script)
        path = os.path.join(self.release_dir, "update.zip")
        with open(path, "wb") as out:
            out.write(buffer.getvalue())
        return path

    def publish(self, secret_key, public_key):
        """sign + manifest with ervo-release; serves the result. Returns the manifest as parsed JSON."""
        artifact = self.make_release_zip()
        signed = release_tool("sign", "-s", secret_key, "--version", "0.2.0", artifact)
        self.assertEqual((signed.returncode, signed.stderr), (0, ""))
        notes = os.path.join(self.release_dir, "notes.txt")
        with open(notes, "w") as out:
            out.write("Bản cập nhật 0.2.0\n")
        url = "https://studio.test/releases/0.2.0/update.zip"
        platforms = []
        for key in (LINUX_KEY, "windows-x86_64-nsis", "windows-x86_64"):
            platforms += ["--platform", "%s=%s,%s.sig" % (key, url, artifact)]
        manifest = os.path.join(self.release_dir, "latest.json")
        with open(manifest, "w") as out:
            made = release_tool("manifest", "--version", "0.2.0", "--notes-file", notes, "-p", public_key,
                                *platforms, stdout=out)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.server.set_routes({
            "/downloads/studio/latest.json": {"body_file": manifest,
                                              "headers": {"Content-Type": "application/json"}},
            "/releases/0.2.0/update.zip": {"body_file": artifact,
                                           "headers": {"Content-Type": "application/octet-stream"}},
            "*": PAGE,
        })
        with open(manifest) as text:
            return json.load(text)

    def run_shell(self):
        """Starts the shell; returns (exit status, or None while it still runs, and its update lines)."""
        home = os.path.join(self.case_dir, "home")
        runtime = os.path.join(self.case_dir, "runtime")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        env = dict(os.environ, DISPLAY=self.desktop.display, HOME=home, XDG_RUNTIME_DIR=runtime, TMPDIR=self.tmpdir,
                   XDG_DATA_HOME=os.path.join(home, "data"), XDG_CACHE_HOME=os.path.join(home, "cache"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"))
        env.pop("ERVO_STUDIO_URL", None)
        shell = subprocess.Popen([self.shell_path], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE)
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

    def test_release_made_with_the_tool_is_installed(self):
        manifest = self.publish(SECRET_KEY, PUBLIC_KEY)
        self.assertEqual(sorted(manifest["platforms"]), sorted([LINUX_KEY, "windows-x86_64", "windows-x86_64-nsis"]))
        status, lines = self.run_shell()
        self.assertEqual((status, lines), (0, []))
        harness.poll("the installer's record", lambda: os.path.exists(self.record), timeout=GUARD_SECONDS)
        with open(self.record) as record:
            argv = json.load(record)
        self.assertEqual(os.path.basename(argv[0]), "installer.exe")
        self.assertEqual(argv[1:], ["/P", "/UPDATE", "/R", "/ARGS"])

    def test_release_signed_with_another_tool_key_is_refused_by_the_shell(self):
        # The tool cannot know which key a shell was built with; the shell's compiled-in key decides.
        other_public = os.path.join(self.case_dir, "other.pub")
        other_secret = os.path.join(self.case_dir, "other.key")
        made = release_tool("keygen", "--no-password", "-p", other_public, "-s", other_secret)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.publish(other_secret, other_public)
        status, lines = self.run_shell()
        self.assertEqual(lines, ["[update] The signature was created with a different key than the one provided"])
        self.assertIsNone(status, "the shell must keep running after a refused update")
        self.assertFalse(os.path.exists(self.record), "no installer may have run")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
