#!/usr/bin/env python3
"""The real ervo-release apt-keygen and apt: the maker's OpenPGP key and the signed APT repository, checked with
Debian's own gpgv and by reading the indices back; wrong passwords, wrong files and a changed package in the pool
refused before anything is published.

  apt_command_test.py ERVO_RELEASE SCRATCH

SCRATCH is the test's own folder (made afresh); the tool's temporary files go there too (TMPDIR).
"""

import gzip
import hashlib
import lzma
import os
import shutil
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import command_line_test as terminal  # noqa: E402 (its pseudo-terminal runs)

RELEASE = os.path.abspath(sys.argv[1]) if len(sys.argv) >= 3 else "ervo-release"
SCRATCH = os.path.abspath(sys.argv[2]) if len(sys.argv) >= 3 else ""
PASSWORD = "apt key password"
GUARD_SECONDS = 300  # a hang guard only
KEYRING_NAME = "ervo-studio-archive-keyring.gpg"
terminal.RELEASE = RELEASE


def tool_env():
    return dict(os.environ, TMPDIR=os.path.join(SCRATCH, "tmp"))


def run(*args, password=None, cwd=None):
    """Runs ervo-release; with `password`, "--password-fd N" is appended and the password offered on N."""
    args = [RELEASE] + list(args)
    pass_fds = ()
    read_end = None
    if password is not None:
        read_end, write_end = os.pipe()
        os.write(write_end, (password + "\n").encode())
        os.close(write_end)
        args += ["--password-fd", str(read_end)]
        pass_fds = (read_end,)
    try:
        return subprocess.run(args, capture_output=True, text=True, pass_fds=pass_fds, cwd=cwd, env=tool_env(),
                              stdin=subprocess.DEVNULL, timeout=GUARD_SECONDS, start_new_session=True)
    finally:
        if read_end is not None:
            os.close(read_end)


def make_deb(folder, package, version, architecture="amd64", payload=b""):
    """A small package made with dpkg-deb."""
    root = os.path.join(folder, "%s-%s-root" % (package, version))
    os.makedirs(os.path.join(root, "DEBIAN"))
    with open(os.path.join(root, "DEBIAN", "control"), "w") as control:
        control.write("Package: %s\nVersion: %s\nArchitecture: %s\nMaintainer: test <test@studio.test>\n"
                      "Description: test package\n" % (package, version, architecture))
    os.makedirs(os.path.join(root, "usr", "share", package))
    with open(os.path.join(root, "usr", "share", package, "data"), "wb") as data:
        data.write(payload)
    deb = os.path.join(folder, "%s_%s_%s.deb" % (package, version, architecture))
    made = subprocess.run(["dpkg-deb", "--root-owner-group", "--build", root, deb], capture_output=True, text=True)
    assert made.returncode == 0, made.stderr
    return deb


def gpgv(keyring, *files):
    return subprocess.run(["gpgv", "--homedir", os.path.join(SCRATCH, "gpgv-home"), "--keyring", keyring] + list(files),
                          capture_output=True, text=True, timeout=GUARD_SECONDS)


def stanzas(text):
    return [dict(line.split(": ", 1) for line in block.splitlines()
                 if ": " in line and not line.startswith(" "))
            for block in text.strip().split("\n\n") if block]


class AptCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(SCRATCH, ignore_errors=True)
        os.makedirs(os.path.join(SCRATCH, "tmp"))
        os.makedirs(os.path.join(SCRATCH, "gpgv-home"), mode=0o700)
        cls.keys = os.path.join(SCRATCH, "keys")
        os.makedirs(cls.keys)
        cls.secret = os.path.join(cls.keys, "apt.key")
        cls.keyring = os.path.join(cls.keys, "keyring.gpg")
        cls.made = run("apt-keygen", "-s", cls.secret, "-k", cls.keyring, "--uid", "Test packages <p@studio.test>",
                       password=PASSWORD)
        cls.debs = os.path.join(SCRATCH, "debs")
        os.makedirs(cls.debs)
        cls.first = make_deb(cls.debs, "ervo-test", "0.1.1", payload=b"one")
        cls.second = make_deb(cls.debs, "ervo-test", "0.2.0", payload=b"two")

    def setUp(self):
        self.repository = os.path.join(SCRATCH, self._testMethodName)
        shutil.rmtree(self.repository, ignore_errors=True)

    def tearDown(self):
        # The tool's temporary keyring and apt-ftparchive's cache are gone once it has ended.
        self.assertEqual(os.listdir(os.path.join(SCRATCH, "tmp")), [])

    def publish(self, *debs, password=PASSWORD, extra=()):
        return run("apt", "--repository", self.repository, "-s", self.secret, *extra, *debs, password=password)

    def test_keygen_writes_a_protected_secret_key_and_the_signed_by_keyring(self):
        self.assertEqual(self.made.returncode, 0, self.made.stderr)
        self.assertNotIn(PASSWORD, self.made.stdout + self.made.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(self.secret).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.keyring).st_mode), 0o644)
        with open(self.secret) as secret:
            armored = secret.read()
        self.assertTrue(armored.startswith("-----BEGIN PGP PRIVATE KEY BLOCK-----"), armored[:60])
        self.assertNotIn(PASSWORD, armored)
        with open(self.keyring, "rb") as keyring:
            self.assertFalse(keyring.read().startswith(b"-----"))  # binary, as Signed-By takes a .gpg file
        again = run("apt-keygen", "-s", self.secret, "-k", self.keyring, password=PASSWORD)
        self.assertEqual(again.returncode, 1, again.stderr)
        self.assertIn("already exists; use --force", again.stderr)

    def test_repository_is_signed_indexed_and_passes_gpgv(self):
        published = self.publish(self.first, self.second)
        self.assertEqual(published.returncode, 0, published.stderr)
        self.assertNotIn(PASSWORD, published.stdout + published.stderr)
        dist = os.path.join(self.repository, "dists", "stable")
        keyring = os.path.join(self.repository, KEYRING_NAME)
        with open(keyring, "rb") as published_key, open(self.keyring, "rb") as key:
            self.assertEqual(published_key.read(), key.read())
        self.assertEqual(gpgv(keyring, os.path.join(dist, "InRelease")).returncode, 0)
        self.assertEqual(gpgv(keyring, os.path.join(dist, "Release.gpg"), os.path.join(dist, "Release")).returncode, 0)
        index = os.path.join(dist, "main", "binary-amd64", "Packages")
        with open(index, "rb") as plain, open(index + ".gz", "rb") as gz, open(index + ".xz", "rb") as xz:
            data = plain.read()
            self.assertEqual(gzip.decompress(gz.read()), data)
            self.assertEqual(lzma.decompress(xz.read()), data)
        entries = stanzas(data.decode())
        self.assertEqual(sorted(entry["Version"] for entry in entries), ["0.1.1", "0.2.0"])
        for entry in entries:
            pooled = os.path.join(self.repository, entry["Filename"])
            self.assertEqual(entry["Filename"], "pool/main/e/ervo-test/ervo-test_%s_amd64.deb" % entry["Version"])
            with open(pooled, "rb") as deb:
                self.assertEqual(entry["SHA256"], hashlib.sha256(deb.read()).hexdigest())
        with open(os.path.join(dist, "Release")) as release:
            fields = stanzas(release.read())[0]
        self.assertEqual((fields["Suite"], fields["Codename"], fields["Components"], fields["Architectures"]),
                         ("stable", "stable", "main", "amd64"))
        with open(os.path.join(dist, "Release"), "rb") as release:
            text = release.read()
        self.assertIn(hashlib.sha256(data).hexdigest().encode() + b" ", text)
        # Nothing but the repository: no cache database, no temporary file beside it.
        self.assertEqual(sorted(os.listdir(self.repository)), sorted(["dists", "pool", KEYRING_NAME]))

    def test_a_later_release_adds_to_the_pool_and_a_changed_package_is_refused(self):
        self.assertEqual(self.publish(self.first).returncode, 0)
        self.assertEqual(self.publish(self.second).returncode, 0)
        index = os.path.join(self.repository, "dists/stable/main/binary-amd64/Packages")
        with open(index) as packages:
            self.assertEqual(sorted(entry["Version"] for entry in stanzas(packages.read())), ["0.1.1", "0.2.0"])
        changed_folder = os.path.join(SCRATCH, "changed")
        shutil.rmtree(changed_folder, ignore_errors=True)
        os.makedirs(changed_folder)
        changed = make_deb(changed_folder, "ervo-test", "0.2.0", payload=b"something else")
        with open(os.path.join(self.repository, "dists/stable/InRelease"), "rb") as signed:
            before = signed.read()
        refused = self.publish(changed)
        self.assertEqual(refused.returncode, 1, refused.stderr)
        self.assertIn("already holds another package of that name", refused.stderr)
        with open(os.path.join(self.repository, "dists/stable/InRelease"), "rb") as signed:
            self.assertEqual(signed.read(), before)

    def test_a_wrong_password_writes_nothing(self):
        refused = self.publish(self.first, password="not the password")
        self.assertEqual(refused.returncode, 1, refused.stderr)
        self.assertIn("Bad passphrase", refused.stderr)
        self.assertEqual(len(refused.stderr.splitlines()), 1, refused.stderr)
        self.assertFalse(os.path.exists(self.repository))

    def test_wrong_use_and_wrong_files(self):
        not_a_deb = os.path.join(SCRATCH, "not-a-package.deb")
        with open(not_a_deb, "w") as text:
            text.write("not a package\n")
        cases = [
            ("no repository", ["apt", "-s", self.secret, self.first], 2, "needs --repository"),
            ("no key", ["apt", "--repository", self.repository, self.first], 2, "needs -s SECFILE"),
            ("no package", ["apt", "--repository", self.repository, "-s", self.secret], 2, "at least one FILE.deb"),
            ("not named .deb", ["apt", "--repository", self.repository, "-s", self.secret, self.secret], 2,
             "is not a .deb file"),
            ("a suite that leaves dists", ["apt", "--repository", self.repository, "-s", self.secret, "--suite",
                                           "../../x", self.first], 2, "--suite needs a plain name"),
            ("a component that leaves pool", ["apt", "--repository", self.repository, "-s", self.secret,
                                              "--component", "a/b", self.first], 2, "--component needs a plain name"),
            ("an origin of two lines", ["apt", "--repository", self.repository, "-s", self.secret, "--origin",
                                        "a\nSigned-By: x", self.first], 2, "need one line of text"),
            ("not a package", ["apt", "--repository", self.repository, "-s", self.secret, "--no-password",
                               not_a_deb], 1, "dpkg-deb could not read"),
            ("a missing package", ["apt", "--repository", self.repository, "-s", self.secret, "--no-password",
                                   not_a_deb + ".missing.deb"], 1, "not a regular file"),
            ("not a secret key", ["apt", "--repository", self.repository, "-s", not_a_deb, "--no-password",
                                  self.first], 1, "gpg could not read the secret key"),
        ]
        for name, args, status, message in cases:
            with self.subTest(name):
                result = run(*args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(self.repository))

    def test_passwords_typed_on_the_terminal(self):
        os.environ["TMPDIR"] = tool_env()["TMPDIR"]
        secret = os.path.join(self.keys, "typed.key")
        keyring = os.path.join(self.keys, "typed.gpg")
        status, shown = terminal.run_on_terminal(
            ["apt-keygen", "-s", secret, "-k", keyring],
            [("Password for the new secret key: ", PASSWORD), ("The same password again: ", PASSWORD)])
        self.assertEqual(status, 0, shown)
        self.assertNotIn(PASSWORD, shown)
        status, shown = terminal.run_on_terminal(["apt", "--repository", self.repository, "-s", secret, self.first],
                                                 [("Password for %s: " % secret, PASSWORD)])
        self.assertEqual(status, 0, shown)
        self.assertNotIn(PASSWORD, shown)
        self.assertEqual(gpgv(keyring, os.path.join(self.repository, "dists", "stable", "InRelease")).returncode, 0)
        status, shown = terminal.run_on_terminal(
            ["apt-keygen", "-s", secret + ".2", "-k", keyring + ".2"],
            [("Password for the new secret key: ", PASSWORD), ("The same password again: ", PASSWORD + "!")])
        self.assertEqual(status, 1, shown)
        self.assertIn("the two passwords differ", shown)
        self.assertFalse(os.path.exists(secret + ".2"))

    def test_key_without_password(self):
        secret = os.path.join(self.keys, "open.key")
        keyring = os.path.join(self.keys, "open.gpg")
        made = run("apt-keygen", "--no-password", "-s", secret, "-k", keyring)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertIn("not protected by a password", made.stdout)
        published = run("apt", "--no-password", "--repository", self.repository, "-s", secret, self.first)
        self.assertEqual(published.returncode, 0, published.stderr)
        dist = os.path.join(self.repository, "dists", "stable")
        self.assertEqual(gpgv(keyring, os.path.join(dist, "InRelease")).returncode, 0)
        # Another key's signature does not pass.
        self.assertNotEqual(gpgv(self.keyring, os.path.join(dist, "InRelease")).returncode, 0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
