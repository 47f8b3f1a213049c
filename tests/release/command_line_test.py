#!/usr/bin/env python3
"""The real ervo-release binary: its command line, its files, its passwords, and interoperability both ways with
Debian's minisign (with and without a password).

  command_line_test.py ERVO_RELEASE MINISIGN

Passwords reach ervo-release through a pseudo-terminal (to see the prompt and that nothing is echoed) or through
--password-fd; minisign reads them from its standard input. A password-protected key costs scrypt with minisign's
limits (seconds and 1 GiB per use), so those cases share a few keys.
"""

import base64
import json
import os
import pty
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import termios
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import build_settings  # noqa: E402

RELEASE, MINISIGN = map(os.path.abspath, sys.argv[1:3]) if len(sys.argv) >= 3 else ("ervo-release", "minisign")
PASSWORD = "correct horse battery"
GUARD_SECONDS = 120  # a hang guard only


def run(*args, password_fd_text=None, stdin_text=None, cwd=None):
    """Runs ervo-release; with password_fd_text, "--password-fd N" is appended and the text offered on N."""
    args = [RELEASE] + list(args)
    pass_fds = ()
    read_end = None
    if password_fd_text is not None:
        read_end, write_end = os.pipe()
        os.write(write_end, password_fd_text.encode())
        os.close(write_end)
        args += ["--password-fd", str(read_end)]
        pass_fds = (read_end,)
    try:
        return subprocess.run(args, capture_output=True, text=True, pass_fds=pass_fds, cwd=cwd,
                              input=stdin_text if stdin_text is not None else "", timeout=GUARD_SECONDS,
                              start_new_session=True)
    finally:
        if read_end is not None:
            os.close(read_end)


def minisign(*args, password=None):
    """Runs minisign; a password goes to its standard input, which it reads when that is no terminal."""
    return subprocess.run([MINISIGN] + list(args), capture_output=True, text=True, timeout=GUARD_SECONDS,
                          input=(password + "\n") if password is not None else "", start_new_session=True)


def run_on_terminal(args, answers, after=None):
    """Runs ervo-release with a pseudo-terminal as its controlling terminal; each (prompt, line) answers a prompt
    (a line of None types Ctrl-C instead). Returns (exit status, everything the terminal showed); `after(master)`
    looks at the terminal once the program has ended."""
    pid, master = pty.fork()
    if pid == 0:
        try:
            os.execv(RELEASE, [RELEASE] + list(args))
        finally:
            os._exit(127)
    shown = b""
    try:
        for prompt, line in answers:
            while prompt.encode() not in shown:
                ready, _, _ = select.select([master], [], [], GUARD_SECONDS)
                if not ready:
                    raise AssertionError("no prompt %r; the terminal showed %r" % (prompt, shown))
                shown += os.read(master, 4096)
            os.write(master, b"\x03" if line is None else (line + "\n").encode())
        while True:
            ready, _, _ = select.select([master], [], [], GUARD_SECONDS)
            if not ready:
                raise AssertionError("no end; the terminal showed %r" % shown)
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the child closed the terminal
                break
            if not chunk:
                break
            shown += chunk
    finally:
        _, status = os.waitpid(pid, 0)
        if after:
            after(master)
        os.close(master)
    return os.waitstatus_to_exitcode(status), shown.decode(errors="replace")


def b64(path):
    with open(path, "rb") as f:
        return base64.b64encode(f.read()).decode()


class ToolCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ervo-release-cli-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def assertOk(self, completed):
        self.assertEqual(completed.returncode, 0, "stdout: %s\nstderr: %s" % (completed.stdout, completed.stderr))
        return completed

    def assertFails(self, completed, status, message):
        self.assertEqual(completed.returncode, status, completed.stderr)
        self.assertIn(message, completed.stderr)
        self.assertEqual(completed.stderr.count("\n"), 2 if status == 2 else 1, completed.stderr)

    def keygen(self, name, password=None):
        args = ["keygen", "-p", self.path(name + ".pub"), "-s", self.path(name + ".key")]
        if password is None:
            return self.assertOk(run(*args, "--no-password"))
        return self.assertOk(run(*args, password_fd_text=password + "\n"))


class CommandLine(ToolCase):
    def test_usage_and_help(self):
        for args, status, expected in [
            ([], 2, "Usage: ervo-release COMMAND"),
            (["--help"], 0, "Usage: ervo-release COMMAND"),
            (["release"], 2, 'unknown command "release"'),
            (["keygen", "--help"], 0, "Usage: ervo-release keygen"),
            (["sign", "-h"], 0, "Usage: ervo-release sign"),
            (["manifest", "--help"], 0, "Usage: ervo-release manifest"),
            (["verify", "--help"], 0, "Usage: ervo-release verify"),
            (["sign"], 2, "sign needs -s SECFILE"),
            (["sign", "-s", "k", "--version", "1.0.0"], 2, "sign needs at least one FILE"),
            (["sign", "--bogus"], 2, "unknown option --bogus"),
            (["sign", "-s"], 2, "-s needs a value"),
            (["sign", "-s", "a", "-s", "b"], 2, "--secret-key is given more than once"),
            (["sign", "--legacy=yes"], 2, "--legacy takes no value"),
            (["sign", "-s", "k", "--version", "1.0.0", "--password-fd", "x", "f"], 2, "--password-fd needs a file"),
            (["keygen", "--no-password", "--password-fd", "0"], 2, "exclude each other"),
            (["keygen", "extra"], 2, "keygen takes no file operands"),
            (["keygen", "-p", "same", "-s", "./same"], 2, "cannot be the same file"),
            (["verify", "f"], 2, "either -P PUBKEY or -p PUBFILE"),
            (["verify", "-P", "x", "-p", "y", "f"], 2, "either -P PUBKEY or -p PUBFILE"),
            (["verify", "-P", "x", "a", "b", "c"], 2, "verify needs FILE [SIGFILE]"),
            (["manifest", "--version", "1.0.0", "--notes-file", "n", "-P", "x"], 2, "at least one --platform"),
            (["manifest", "--version", "1.0.0", "--notes-file", "n", "-P", "x", "--platform", "linux-x86_64"], 2,
             "--platform needs KEY=URL,SIGFILE"),
            (["delta", "--help"], 0, "Usage: ervo-release delta"),
            (["delta", "--to", "b", "-o", "p"], 2, "delta needs --from OLD"),
            (["delta", "--from", "a", "-o", "p"], 2, "delta needs --to NEW"),
            (["delta", "--from", "a", "--to", "b"], 2, "delta needs -o PATCH"),
            (["delta", "--from", "a", "--to", "b", "-o", "p", "q"], 2, "delta takes no file operands"),
        ]:
            with self.subTest(args=args):
                completed = run(*args, cwd=self.dir)
                self.assertEqual(completed.returncode, status, completed.stderr)
                self.assertIn(expected, completed.stdout if status == 0 else completed.stderr)
        self.assertEqual(os.listdir(self.dir), [], "wrong usage must not write anything")

    def test_missing_and_damaged_inputs(self):
        self.keygen("k")
        self.write("a.zip", b"PK\x03\x04")
        comment, key_line = self.read("k.key").decode().splitlines()
        record = bytearray(base64.b64decode(key_line))
        record[70] ^= 0x01  # a bit of the secret key
        self.write("damaged.key", "%s\n%s\n" % (comment, base64.b64encode(record).decode()))
        self.write("public-as-secret.key", self.read("k.pub"))
        for args, message in [
            (["sign", "-s", self.path("missing.key"), "--version", "1.0.0", self.path("a.zip")],
             "cannot read %s: No such file or directory" % self.path("missing.key")),
            (["sign", "-s", self.dir, "--version", "1.0.0", self.path("a.zip")], "not a regular file"),
            (["sign", "-s", self.path("damaged.key"), "--version", "1.0.0", self.path("a.zip")],
             "the secret key file is damaged: its checksum does not match the key"),
            (["sign", "-s", self.path("public-as-secret.key"), "--version", "1.0.0", self.path("a.zip")],
             "the secret key file is damaged"),
            (["sign", "-s", self.path("k.key"), "--version", "1.0.0", self.path("missing.zip")],
             "cannot read %s: No such file or directory" % self.path("missing.zip")),
            (["sign", "-s", self.path("k.key"), "--version", "1.0", self.path("a.zip")], "not a SemVer 2.0.0 version"),
            (["verify", "-p", self.path("missing.pub"), self.path("a.zip")], "cannot read"),
            (["verify", "-p", self.path("k.key"), self.path("a.zip")], "not a minisign public key"),
            (["verify", "-P", "RWQ", self.path("a.zip")], "not a minisign public key"),
            (["verify", "-p", self.path("k.pub"), self.path("a.zip")], "cannot read %s.sig" % self.path("a.zip")),
        ]:
            with self.subTest(args=args[:2] + [os.path.basename(a) for a in args[2:]]):
                self.assertFails(run(*args), 1, message)
        self.assertFalse(os.path.exists(self.path("a.zip.sig")))

    def test_keygen_files_and_output(self):
        completed = self.keygen("k")
        public = self.read("k.pub").decode()
        key_id = public.splitlines()[0].rsplit(" ", 1)[1]
        self.assertRegex(key_id, r"^[0-9A-F]{16}$")
        self.assertIn("Key id: %s\n" % key_id, completed.stdout)
        self.assertIn("ERVO_UPDATER_PUBKEY=%s\n" % b64(self.path("k.pub")), completed.stdout)
        self.assertEqual(len(b64(self.path("k.pub"))), 152)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("k.key")).st_mode), 0o600)
        self.assertNotIn(self.read("k.key").decode().splitlines()[1], completed.stdout + completed.stderr,
                         "the secret key is never printed")

    def test_keygen_never_overwrites_without_force(self):
        self.keygen("k")
        before = (self.read("k.pub"), self.read("k.key"))
        os.remove(self.path("k.pub"))
        self.write("k.pub", before[0])
        for existing in ["both", "secret only", "public only"]:
            with self.subTest(existing=existing):
                if existing == "secret only":
                    os.rename(self.path("k.pub"), self.path("k.pub.away"))
                if existing == "public only":
                    os.rename(self.path("k.pub.away"), self.path("k.pub"))
                    os.rename(self.path("k.key"), self.path("k.key.away"))
                completed = run("keygen", "--no-password", "-p", self.path("k.pub"), "-s", self.path("k.key"))
                self.assertFails(completed, 1, "already exists; use --force to replace it")
        os.rename(self.path("k.key.away"), self.path("k.key"))
        self.assertEqual((self.read("k.pub"), self.read("k.key")), before)
        os.chmod(self.path("k.key"), 0o644)
        forced = self.assertOk(run("keygen", "--no-password", "--force", "-p", self.path("k.pub"), "-s",
                                   self.path("k.key")))
        self.assertNotEqual((self.read("k.pub"), self.read("k.key")), before)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("k.key")).st_mode), 0o600)
        self.assertIn(b64(self.path("k.pub")), forced.stdout)
        self.assertEqual(sorted(os.listdir(self.dir)), ["k.key", "k.pub"], "no temporary files are left")

    def test_sign_refuses_names_that_would_forge_the_version_before_signing_anything(self):
        self.keygen("k")
        good = self.write("good.zip", b"PK\x03\x04")
        forged = self.write("setup.zip\tversion:9.9.9", b"PK\x03\x04")
        completed = run("sign", "-s", self.path("k.key"), "--version", "0.2.0", good, forged)
        self.assertFails(completed, 1, "holds a control character")
        self.assertNotIn("\t", completed.stderr, "the name is shown escaped")
        self.assertFalse([name for name in os.listdir(self.dir) if name.endswith(".sig")])

    def test_verify_shows_a_hostile_trusted_comment_escaped(self):
        subprocess.run([MINISIGN, "-G", "-W", "-p", self.path("m.pub"), "-s", self.path("m.key")], check=True,
                       capture_output=True)
        artifact = self.write("a.zip", b"PK\x03\x04")
        self.assertEqual(minisign("-S", "-W", "-s", self.path("m.key"), "-m", artifact, "-t",
                                  "version:0.2.0\t\x1b]0;owned\x07\x1b[2J").returncode, 0)
        completed = self.assertOk(run("verify", "-p", self.path("m.pub"), artifact, artifact + ".minisig"))
        self.assertNotIn("\x1b", completed.stdout)
        self.assertIn("Trusted comment: version:0.2.0\t\\x1b]0;owned\\x07\\x1b[2J\n", completed.stdout)


class Passwords(ToolCase):
    def test_terminal_prompts_without_echo(self):
        status, shown = run_on_terminal(["keygen", "-p", self.path("t.pub"), "-s", self.path("t.key")],
                                        [("Password for the new secret key: ", PASSWORD),
                                         ("The same password again: ", PASSWORD)])
        self.assertEqual(status, 0, shown)
        self.assertNotIn(PASSWORD, shown)
        self.assertIn("ERVO_UPDATER_PUBKEY=", shown)

        artifact = self.write("a.zip", b"PK\x03\x04 terminal")
        status, shown = run_on_terminal(["sign", "-s", self.path("t.key"), "--version", "0.2.0", artifact],
                                        [("Password for %s: " % self.path("t.key"), PASSWORD)])
        self.assertEqual(status, 0, shown)
        self.assertNotIn(PASSWORD, shown)
        self.assertOk(run("verify", "-p", self.path("t.pub"), "--version", "0.2.0", artifact))

        status, shown = run_on_terminal(["keygen", "-p", self.path("u.pub"), "-s", self.path("u.key")],
                                        [("Password for the new secret key: ", PASSWORD),
                                         ("The same password again: ", PASSWORD + "!")])
        self.assertEqual(status, 1, shown)
        self.assertIn("the two passwords differ", shown)
        self.assertFalse(os.path.exists(self.path("u.key")) or os.path.exists(self.path("u.pub")))

    def test_ctrl_c_at_the_prompt_gives_the_echo_back(self):
        seen = {}
        status, shown = run_on_terminal(["keygen", "-p", self.path("c.pub"), "-s", self.path("c.key")],
                                        [("Password for the new secret key: ", None)],
                                        after=lambda master: seen.update(lflag=termios.tcgetattr(master)[3]))
        self.assertEqual(status, -signal.SIGINT, shown)
        self.assertTrue(seen["lflag"] & termios.ECHO, "the terminal's echo must be on again")
        self.assertEqual(os.listdir(self.dir), [])

    def test_no_terminal_and_no_descriptor(self):
        completed = run("keygen", "-p", self.path("n.pub"), "-s", self.path("n.key"))
        self.assertFails(completed, 1, "there is no terminal to read the password from; give it with --password-fd N")
        self.assertFails(run("keygen", "-p", self.path("n.pub"), "-s", self.path("n.key"), password_fd_text="\n"), 1,
                         "an empty password is refused; use --no-password")
        self.assertEqual(os.listdir(self.dir), [])

    def test_wrong_password_writes_no_signature(self):
        self.keygen("k", password=PASSWORD)
        artifact = self.write("a.zip", b"PK\x03\x04")
        self.assertFails(run("sign", "-s", self.path("k.key"), "--version", "0.2.0", artifact,
                             password_fd_text=PASSWORD + " \n"), 1, "wrong password for this secret key")
        self.assertFalse(os.path.exists(artifact + ".sig"))


class MinisignInteroperability(ToolCase):
    """Keys and signatures cross over both ways; each key kind once with and once without a password."""

    def minisign_verifies(self, public, artifact, signature, prehashed):
        args = ["-V", "-p", public, "-m", artifact, "-x", signature] + (["-H"] if prehashed else [])
        completed = minisign(*args)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.assertIn("Signature and comment signature verified", completed.stdout)
        return completed.stdout

    def test_our_keys_sign_with_minisign_and_our_signatures_verify_with_minisign(self):
        for password in [None, PASSWORD]:
            with self.subTest(password=password is not None):
                name = "pw" if password else "plain"
                self.keygen(name, password=password)
                public, secret = self.path(name + ".pub"), self.path(name + ".key")
                artifact = self.write(name + ".zip", b"PK\x03\x04" + os.urandom(3000))

                # minisign signs with our secret key (-W when it has no password) and verifies with our public key.
                sign_args = ["-S", "-s", secret, "-m", artifact, "-t", "version:0.2.0"] + ([] if password else ["-W"])
                signed = minisign(*sign_args, password=password)
                self.assertEqual(signed.returncode, 0, signed.stderr)
                self.minisign_verifies(public, artifact, artifact + ".minisig", prehashed=True)
                self.assertOk(run("verify", "-p", public, "--version", "0.2.0", artifact, artifact + ".minisig"))
                if password:
                    wrong = minisign(*sign_args, password=password + "!")
                    self.assertNotEqual(wrong.returncode, 0, "minisign must need the password we set")

                # Our signatures, both kinds, verify with minisign -Vm (-H: prehashed required).
                for legacy in [False, True]:
                    args = ["sign", "-s", secret, "--version", "0.2.0", artifact] + (["--legacy"] if legacy else [])
                    self.assertOk(run(*args, password_fd_text=(password + "\n") if password else None))
                    shown = self.minisign_verifies(public, artifact, artifact + ".sig", prehashed=not legacy)
                    self.assertRegex(shown, r"Trusted comment: timestamp:[0-9]+\tfile:%s\.zip\tversion:0\.2\.0\n" % name)
                    if legacy:
                        self.assertNotEqual(minisign("-V", "-H", "-p", public, "-m", artifact, "-x",
                                                     artifact + ".sig").returncode, 0, "a legacy signature is not prehashed")

    def test_minisign_keys_and_signatures_pass_our_verify(self):
        for password in [None, PASSWORD]:
            with self.subTest(password=password is not None):
                name = "m-pw" if password else "m-plain"
                public, secret = self.path(name + ".pub"), self.path(name + ".key")
                made = subprocess.run([MINISIGN, "-G", "-p", public, "-s", secret] + ([] if password else ["-W"]),
                                      input=(password + "\n" + password + "\n") if password else "",
                                      capture_output=True, text=True)
                self.assertEqual(made.returncode, 0, made.stderr)
                key_line = self.read(name + ".pub").decode().splitlines()[1]
                artifact = self.write(name + ".zip", b"PK\x03\x04" + os.urandom(2000))

                for legacy in [False, True]:
                    sign_args = ["-S", "-s", secret, "-m", artifact, "-t", "timestamp:1\tversion:v0.2.0"]
                    signed = minisign(*(sign_args + (["-l"] if legacy else []) + ([] if password else ["-W"])),
                                      password=password)
                    self.assertEqual(signed.returncode, 0, signed.stderr)
                    signature = artifact + ".minisig"
                    for key_args in [["-p", public], ["-P", key_line], ["-P", b64(public)]]:
                        verified = self.assertOk(run("verify", *key_args, "--version", "0.2.0", artifact, signature))
                        self.assertIn("Trusted comment: timestamp:1\tversion:v0.2.0\n", verified.stdout)
                    self.assertFails(run("verify", "-p", public, "--version", "0.3.0", artifact, signature), 1,
                                     "The update was signed for version v0.2.0 but the update endpoint announced "
                                     "version 0.3.0.")

                # Our sign with minisign's secret key.
                self.assertOk(run("sign", "-s", secret, "--version", "0.2.0", artifact,
                                  password_fd_text=(password + "\n") if password else None))
                self.minisign_verifies(public, artifact, artifact + ".sig", prehashed=True)

    def test_the_shells_refusals(self):
        subprocess.run([MINISIGN, "-G", "-W", "-p", self.path("a.pub"), "-s", self.path("a.key")], check=True,
                       capture_output=True)
        self.keygen("b")
        artifact = self.write("a.zip", b"PK\x03\x04 original")
        self.assertEqual(minisign("-S", "-W", "-s", self.path("a.key"), "-m", artifact, "-t", "x").returncode, 0)
        signature = artifact + ".minisig"
        self.assertOk(run("verify", "-p", self.path("a.pub"), artifact, signature))
        self.assertFails(run("verify", "-p", self.path("b.pub"), artifact, signature), 1,
                         "The signature was created with a different key than the one provided")
        self.assertFails(run("verify", "-p", self.path("a.pub"), "--version", "0.2.0", artifact, signature), 1,
                         "The update signature does not specify the version it was signed for")
        self.write("a.zip", b"PK\x03\x04 originaL")
        self.assertFails(run("verify", "-p", self.path("a.pub"), artifact, signature), 1,
                         "The signature verification failed")


class Manifest(ToolCase):
    def release(self):
        """A key, two artifacts signed for 0.2.0 and release notes."""
        self.keygen("k")
        self.write("notes.txt", "Bản cập nhật 0.2.0\n")
        for name in ["setup.zip", "setup.msi"]:
            self.write(name, b"PK\x03\x04 " + name.encode())
            self.assertOk(run("sign", "-s", self.path("k.key"), "--version", "0.2.0", self.path(name)))

    def manifest(self, *platforms, version="0.2.0", key=None, extra=()):
        args = ["manifest", "--version", version, "--notes-file", self.path("notes.txt"), "-p",
                key or self.path("k.pub")] + list(extra)
        for key_name, url, signature in platforms:
            args += ["--platform", "%s=%s,%s" % (key_name, url, self.path(signature))]
        return run(*args)

    def test_written_for_every_windows_key(self):
        self.release()
        completed = self.assertOk(self.manifest(
            ("windows-x86_64-nsis", "https://studio.example/r/setup.zip", "setup.zip.sig"),
            ("windows-x86_64-msi", "https://studio.example/r/setup.msi?a=1,2", "setup.msi.sig"),
            ("windows-x86_64", "https://studio.example/r/setup.zip", "setup.zip.sig"),
            extra=["--pub-date", "2026-12-20T10:00:00+07:00"]))
        manifest = json.loads(completed.stdout)
        self.assertEqual(list(manifest), ["version", "notes", "pub_date", "platforms"])
        self.assertEqual(manifest["version"], "0.2.0")
        self.assertEqual(manifest["notes"], "Bản cập nhật 0.2.0\n")
        self.assertEqual(manifest["pub_date"], "2026-12-20T10:00:00+07:00")
        self.assertEqual(manifest["platforms"]["windows-x86_64-msi"],
                         {"url": "https://studio.example/r/setup.msi?a=1,2", "signature": b64(self.path("setup.msi.sig"))})
        self.assertEqual(manifest["platforms"]["windows-x86_64"]["signature"], b64(self.path("setup.zip.sig")))

    def test_rollout(self):
        """--rollout writes `rollout` after the platforms, and only a whole number from 0 to 100 is taken."""
        self.release()
        platform = ("windows-x86_64", "https://studio.example/r/setup.zip", "setup.zip.sig")
        for value, percent in [("10", 10), ("0", 0), ("100", 100), ("007", 7)]:
            with self.subTest(value=value):
                manifest = json.loads(self.assertOk(self.manifest(platform, extra=["--rollout", value])).stdout)
                self.assertEqual(list(manifest), ["version", "notes", "pub_date", "platforms", "rollout"])
                self.assertEqual(manifest["rollout"], {"percent": percent})
        self.assertNotIn("rollout", json.loads(self.assertOk(self.manifest(platform)).stdout))
        for value in ["101", "-1", "10.5", "1e1", "", " 10", "ten", "0x10", "1000"]:
            with self.subTest(value=value):
                completed = self.manifest(platform, extra=["--rollout", value])
                self.assertFails(completed, 2, "--rollout needs a whole number from 0 to 100")
                self.assertEqual(completed.stdout, "")

    def test_refusals_write_nothing(self):
        self.release()
        self.keygen("other")
        os.rename(self.path("setup.msi.sig"), self.path("setup.msi.minisig"))
        self.write("old.zip", b"PK\x03\x04 old")
        self.assertOk(run("sign", "-s", self.path("k.key"), "--version", "0.1.9", self.path("old.zip")))
        self.write("stray.sig", b"")
        url = "https://studio.example/r/setup.zip"
        for platforms, extra, message in [
            ([("windows-x86_64-exe", url, "setup.zip.sig")], {}, "the platform key `windows-x86_64-exe` is never"),
            ([("windows_x86_64", url, "missing.zip.sig")], {}, "the platform key `windows_x86_64` is never"),
            ([("windows-x86_64", "studio.example/setup.zip", "setup.zip.sig")], {}, "does not parse"),
            ([("windows-x86_64", url, "old.zip.sig")], {}, "The update was signed for version 0.1.9"),
            ([("windows-x86_64", url, "setup.zip.sig")], {"key": "other.pub"}, "created with a different key"),
            ([("windows-x86_64", url, "missing.zip.sig")], {}, "cannot read"),
            ([("windows-x86_64", url, "stray.sig")], {}, "the signed artifact is needed to check the signature"),
            ([("windows-x86_64", url, "notes.txt")], {}, "must be named after its artifact with .sig or .minisig"),
            ([("windows-x86_64", url, "setup.zip.sig"), ("windows-x86_64", url, "setup.msi.minisig")], {},
             "the platform `windows-x86_64` is given twice"),
            ([("windows-x86_64", url, "setup.zip.sig")], {"extra": ["--pub-date", "2026-12-20"]},
             "invalid value for `pub_date`"),
        ]:
            with self.subTest(message=message):
                if "key" in extra:
                    extra = dict(extra, key=self.path(extra["key"]))
                completed = self.manifest(*platforms, **extra)
                self.assertFails(completed, 1, message)
                self.assertEqual(completed.stdout, "")
        # A signature named .minisig is found beside its artifact too.
        self.assertOk(self.manifest(("windows-x86_64-msi", url, "setup.msi.minisig")))

    def test_no_larger_than_the_shell_reads(self):
        """The shell's own manifest limit, from the build settings ervo-release was built with: a manifest of
        exactly that size is written, one byte more is refused and nothing is written."""
        settings = build_settings.of_executable(RELEASE)
        limit = settings["max_manifest_bytes"]
        self.release()
        platform = ("windows-x86_64", "https://studio.example/r/setup.zip", "setup.zip.sig")
        pub_date = ["--pub-date", "2026-12-20T10:00:00Z"]
        self.write("notes.txt", "")
        empty_notes_size = len(self.assertOk(self.manifest(platform, extra=pub_date)).stdout.encode())
        self.write("notes.txt", "x" * (limit - empty_notes_size))
        at_limit = self.assertOk(self.manifest(platform, extra=pub_date))
        self.assertEqual(len(at_limit.stdout.encode()), limit)
        self.write("notes.txt", "x" * (limit - empty_notes_size + 1))
        completed = self.manifest(platform, extra=pub_date)
        self.assertFails(completed, 1, "the manifest is %d bytes, larger than the shell's maximum of %s"
                         % (limit + 1, settings["max_manifest_size_text"]))
        self.assertEqual(completed.stdout, "")


    def patch_release(self):
        """release() and two patches of setup.zip (from 0.1.0 and from 0.1.5) signed for 0.2.0."""
        self.release()
        for name in ["from-0.1.0.zst", "from-0.1.5.zst"]:
            self.write(name, b"(\xb5/\xfd patch " + name.encode())
            self.assertOk(run("sign", "-s", self.path("k.key"), "--version", "0.2.0", self.path(name)))

    def test_deltas_are_written_into_their_entries(self):
        self.patch_release()
        url = "https://studio.example/r/setup.zip"
        patch_url = "https://studio.example/r/from-0.1.5.zst?a=1,2"
        completed = self.assertOk(self.manifest(
            ("windows-x86_64-nsis", url, "setup.zip.sig"), ("windows-x86_64", url, "setup.zip.sig"),
            extra=["--delta", "windows-x86_64-nsis=0.1.0,https://studio.example/r/from-0.1.0.zst,%s"
                   % self.path("from-0.1.0.zst.sig"),
                   "--delta", "windows-x86_64-nsis=0.1.5,%s,%s" % (patch_url, self.path("from-0.1.5.zst.sig"))]))
        platforms = json.loads(completed.stdout)["platforms"]
        self.assertEqual(platforms["windows-x86_64-nsis"], {
            "url": url, "signature": b64(self.path("setup.zip.sig")),
            "deltas": [{"from": "0.1.0", "url": "https://studio.example/r/from-0.1.0.zst",
                        "signature": b64(self.path("from-0.1.0.zst.sig"))},
                       {"from": "0.1.5", "url": patch_url, "signature": b64(self.path("from-0.1.5.zst.sig"))}]})
        self.assertNotIn("deltas", platforms["windows-x86_64"])

    def test_delta_refusals_write_nothing(self):
        self.patch_release()
        self.keygen("other")
        self.write("old.zst", b"patch for another release")
        self.assertOk(run("sign", "-s", self.path("k.key"), "--version", "0.1.9", self.path("old.zst")))
        self.write("changed.zst", b"patch")
        self.assertOk(run("sign", "-s", self.path("k.key"), "--version", "0.2.0", self.path("changed.zst")))
        self.write("changed.zst", b"patcH")
        self.write("unsigned.zst", b"patch")
        platform = ("windows-x86_64", "https://studio.example/r/setup.zip", "setup.zip.sig")
        patch_url = "https://studio.example/r/p.zst"
        signature = self.path("from-0.1.0.zst.sig")
        for deltas, status, message in [
            (["windows-x86_64"], 2, "--delta needs KEY=FROM,URL,SIGFILE"),
            (["windows-x86_64=0.1.0,%s" % signature], 2, "--delta needs KEY=FROM,URL,SIGFILE"),
            (["windows-x86_64-msi=0.1.0,%s,%s" % (patch_url, signature)], 2,
             "--delta names the platform `windows-x86_64-msi`, which no --platform gives"),
            (["windows-x86_64=0.1,%s,%s" % (patch_url, signature)], 1,
             'platform `windows-x86_64`, delta from "0.1": not a SemVer 2.0.0 version'),
            (["windows-x86_64=v0.1.0,%s,%s" % (patch_url, signature)], 1, "not a SemVer 2.0.0 version"),
            (["windows-x86_64=0.2.0,%s,%s" % (patch_url, signature)], 1,
             "not a version earlier than the release 0.2.0"),
            (["windows-x86_64=0.3.0,%s,%s" % (patch_url, signature)], 1, "not a version earlier than the release"),
            (["windows-x86_64=0.1.0,r/p.zst,%s" % signature], 1, 'the URL "r/p.zst" does not parse'),
            (["windows-x86_64=0.1.0,%s,%s" % (patch_url, self.path("old.zst.sig"))], 1,
             "The update was signed for version 0.1.9"),
            (["windows-x86_64=0.1.0,%s,%s" % (patch_url, self.path("changed.zst.sig"))], 1,
             "The signature verification failed"),
            (["windows-x86_64=0.1.0,%s,%s" % (patch_url, self.path("unsigned.zst.sig"))], 1, "cannot read"),
            (["windows-x86_64=0.1.0,%s,%s" % (patch_url, self.path("unsigned.zst"))], 1,
             "must be named after its artifact with .sig or .minisig"),
            (["windows-x86_64=0.1.0,%s,%s" % (patch_url, signature),
              "windows-x86_64=0.1.0,%s,%s" % (patch_url, self.path("from-0.1.5.zst.sig"))], 1,
             'delta from "0.1.0": given twice'),
        ]:
            with self.subTest(message=message):
                extra = []
                for delta in deltas:
                    extra += ["--delta", delta]
                completed = self.manifest(platform, extra=extra)
                self.assertFails(completed, status, message)
                self.assertEqual(completed.stdout, "")
        with self.subTest(message="another key"):
            completed = self.manifest(platform, key=self.path("other.pub"),
                                      extra=["--delta", "windows-x86_64=0.1.0,%s,%s" % (patch_url, signature)])
            self.assertFails(completed, 1, "created with a different key")

    def test_no_more_deltas_than_the_shell_reads(self):
        self.patch_release()
        platform = ("windows-x86_64", "https://studio.example/r/setup.zip", "setup.zip.sig")
        signature = self.path("from-0.1.0.zst.sig")

        def deltas(count):
            extra = []
            for patch in range(count):
                extra += ["--delta", "windows-x86_64=0.1.%d,https://studio.example/r/%d.zst,%s"
                          % (patch, patch, signature)]
            return extra

        written = json.loads(self.assertOk(self.manifest(platform, extra=deltas(64))).stdout)
        self.assertEqual(len(written["platforms"]["windows-x86_64"]["deltas"]), 64)
        self.assertFails(self.manifest(platform, extra=deltas(65)), 1,
                         "platform `windows-x86_64`: 65 deltas, more than the 64 a shell reads")


class Delta(ToolCase):
    """ervo-release delta on two artifacts of which the second is the first with a small change; the patch checked
    with the zstd tool's own decoder."""

    def artifacts(self, size=1 << 20):
        old = os.urandom(size)
        new = old[:1000] + b"a changed message" + old[1000:size // 2] + bytes(16) + old[size // 2 + 16:]
        return self.write("old.exe", old), self.write("new.exe", new)

    def assertPatchRebuilds(self, old, patch, new):
        zstd = shutil.which("zstd")
        self.assertIsNotNone(zstd, "the zstd tool (scripts/setup.sh) is needed")
        rebuilt = subprocess.run([zstd, "-qq", "-d", "-c", "--patch-from=" + old, patch], capture_output=True,
                                 check=True, timeout=GUARD_SECONDS).stdout
        with open(new, "rb") as f:
            self.assertEqual(rebuilt, f.read())

    def test_makes_a_small_patch_that_rebuilds_the_new_artifact(self):
        old, new = self.artifacts()
        patch = self.path("new.exe.patch")
        completed = self.assertOk(run("delta", "--from", old, "--to", new, "-o", patch))
        size = os.path.getsize(patch)
        self.assertLess(size, 2048)
        self.assertRegex(completed.stdout, r"^%s: %d bytes, 0\.\d\d %% of %s \(%d bytes\), from %s \(%d bytes\); "
                         r"made in \d+\.\d\d s, rebuilt and compared in \d+\.\d\d s\n$"
                         % (re.escape(patch), size, re.escape(new), os.path.getsize(new), re.escape(old),
                            os.path.getsize(old)))
        self.assertEqual(stat.S_IMODE(os.stat(patch).st_mode), 0o644)
        self.assertPatchRebuilds(old, patch, new)
        self.assertEqual(sorted(os.listdir(self.dir)), ["new.exe", "new.exe.patch", "old.exe"])

    def test_an_existing_patch_is_replaced_only_with_force(self):
        old, new = self.artifacts()
        patch = self.write("p.zst", b"kept")
        self.assertFails(run("delta", "--from", old, "--to", new, "-o", patch), 1,
                         "%s already exists; use --force to replace it" % patch)
        self.assertEqual(self.read("p.zst"), b"kept")
        os.symlink(self.path("elsewhere"), self.path("link.zst"))
        self.assertFails(run("delta", "--from", old, "--to", new, "-o", self.path("link.zst")), 1, "already exists")
        self.assertFalse(os.path.lexists(self.path("elsewhere")))
        self.assertOk(run("delta", "--from", old, "--to", new, "-o", patch, "--force"))
        self.assertPatchRebuilds(old, patch, new)

    def test_refusals_write_nothing(self):
        old, new = self.artifacts()
        with open(self.path("large-old.exe"), "wb") as f:
            f.truncate(16 * 1024 * 1024 + 1)
        for args, message in [
            (["--from", self.path("large-old.exe"), "--to", new],
             "large-old.exe is 16777217 bytes long, larger than the 16 MiB a shell keeps as the base of a delta update"),
            (["--from", self.path("missing.exe"), "--to", new], "cannot read %s" % self.path("missing.exe")),
            (["--from", old, "--to", self.path("missing.exe")], "cannot read %s" % self.path("missing.exe")),
            (["--from", self.dir, "--to", new], "not a regular file"),
        ]:
            with self.subTest(message=message):
                completed = run("delta", *args, "-o", self.path("p.zst"))
                self.assertFails(completed, 1, message)
                self.assertEqual(completed.stdout, "")
        self.assertFails(run("delta", "--from", old, "--to", new, "-o", self.path("missing/p.zst")), 1,
                         "cannot create %s.tmp-" % self.path("missing/p.zst"))
        self.assertEqual(sorted(os.listdir(self.dir)), ["large-old.exe", "new.exe", "old.exe"])

    def test_a_base_of_the_limit_is_taken(self):
        old, new = self.artifacts(16 * 1024 * 1024)
        patch = self.path("p.zst")
        self.assertOk(run("delta", "--from", old, "--to", new, "-o", patch))
        self.assertPatchRebuilds(old, patch, new)


class ArtifactLimit(ToolCase):
    """The shell refuses an artifact larger than ERVO_UPDATER_MAX_ARTIFACT_BYTES while downloading it, so the tool
    signs none and lists none (the limit read from the build settings ervo-release was built with). The large
    artifact is a sparse file: it takes no room, and it is refused before any of it is read."""

    def setUp(self):
        super().setUp()
        self.limit = build_settings.of_executable(RELEASE)["max_artifact_bytes"]
        self.message = "bytes long, larger than the shell downloads (%d bytes" % self.limit
        self.keygen("k")

    def sparse(self, name, size):
        with open(self.path(name), "wb") as f:
            f.truncate(size)
        return self.path(name)

    def test_sign_refuses_before_writing_anything(self):
        small = self.write("a.zip", b"PK\x03\x04")
        large = self.sparse("large.zip", self.limit + 1)
        completed = run("sign", "-s", self.path("k.key"), "--version", "0.2.0", small, large)
        self.assertFails(completed, 1, "%s is %d %s" % (large, self.limit + 1, self.message))
        self.assertEqual(completed.stdout, "")
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.zip", "k.key", "k.pub", "large.zip"])

    def test_manifest_refuses_a_platform_whose_artifact_grew(self):
        artifact = self.write("setup.zip", b"PK\x03\x04")
        self.assertOk(run("sign", "-s", self.path("k.key"), "--version", "0.2.0", artifact))
        self.write("notes.txt", "")
        self.sparse("setup.zip", self.limit + 1)
        completed = run("manifest", "--version", "0.2.0", "--notes-file", self.path("notes.txt"), "-p",
                        self.path("k.pub"), "--platform",
                        "windows-x86_64=https://studio.example/r/setup.zip,%s" % (artifact + ".sig"))
        self.assertFails(completed, 1, self.message)
        self.assertEqual(completed.stdout, "")

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
