#!/usr/bin/env python3
"""The Debian package that scripts/package-deb.sh made from this build: what lintian, desktop-file-validate and
appstreamcli say of it, what it holds, that its shell leaves its updates to the package manager, the package made
with the maker's APT repository (its source, key and conffile), and (as root only) installing it with apt, the
installed shell's first page load and removing it again.

  test_deb.py DEB_FOLDER VERSION Class.test_name

ERVO_DEB_SHELL names the package's shell in the build (ervo-studio-deb), whose build settings are the expected values.

Exits 77 (CTest's SKIP_RETURN_CODE) when the case was skipped.
"""

import contextlib
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import build_settings  # noqa: E402
import harness  # noqa: E402
from https_server import TestServer  # noqa: E402
from machine_lock import INSTALL_LOCK, machine_wide_lock  # noqa: E402

DEB_FOLDER, VERSION = (sys.argv[1], sys.argv[2]) if len(sys.argv) >= 3 else ("", "")
DEB_SHELL = os.environ.get("ERVO_DEB_SHELL", "")
PACKAGE = "ervo-studio"
APP_ID = "com.halvette.studio"
LIB = "usr/lib/ervo-studio"
# Installing is serialised machine-wide (INSTALL_LOCK): every worktree's suite on this machine installs the same
# package.
# Written while the package that this test installed is on the system: a run that was killed outright (no finally
# clause ran) is cleaned up by the next one.
INSTALLED_MARK = "/tmp/ervo-deb-installed-by-test"
APT_LOCK_TIMEOUT = "240"
PAGE = {"headers": {"Content-Type": "text/html; charset=utf-8"},
        "body": "<!doctype html><title>studio</title><p>installed"}

EXPECTED_FILES = {
    "usr/bin/ervo-studio",
    LIB + "/ervo-studio",
    LIB + "/ervo-webext/libervo-page-bridge.so",
    "usr/share/applications/%s.desktop" % APP_ID,
    "usr/share/metainfo/%s.metainfo.xml" % APP_ID,
    "usr/share/icons/hicolor/32x32/apps/%s.png" % APP_ID,
    "usr/share/icons/hicolor/128x128/apps/%s.png" % APP_ID,
    "usr/share/icons/hicolor/256x256/apps/%s.png" % APP_ID,
    "usr/share/man/man1/ervo-studio.1.gz",
    "usr/share/doc/ervo-studio/copyright",
    "usr/share/doc/ervo-studio/changelog.gz",
    "usr/share/lintian/overrides/ervo-studio",
}
# Libraries that only dpkg-shlibdeps can have put there: the shell's and the C++ runtime's.
EXPECTED_DEPENDENCIES = {"libwebkit2gtk-4.1-0", "libgtk-3-0", "libglib2.0-0", "libstdc++6", "libc6"}
# The update flow's libraries: the package's shell leaves its updates to the package manager and has no update
# helper, so the package needs none of them.
UPDATE_FLOW_DEPENDENCIES = {"libcurl4", "libsodium23", "libzip4"}


def the_deb():
    found = [name for name in os.listdir(DEB_FOLDER)
             if name.startswith("%s_%s_" % (PACKAGE, VERSION)) and name.endswith(".deb")]
    if len(found) != 1:
        raise AssertionError("expected one %s %s package in %s, found %r" % (PACKAGE, VERSION, DEB_FOLDER, found))
    return os.path.join(DEB_FOLDER, found[0])


def run(args, **kwargs):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=600, **kwargs)


def package_entries(deb):
    """{path without the leading "./": "file" | "dir" | "link -> target"} of the package's data."""
    listing = run(["dpkg-deb", "--contents", deb])
    assert listing.returncode == 0, listing.stderr
    entries = {}
    for line in listing.stdout.splitlines():
        mode, _, _, _, _, name = line.split(None, 5)
        target = None
        if " -> " in name:
            name, target = name.split(" -> ", 1)
        name = name[2:].rstrip("/")
        if not name:
            continue
        entries[name] = {"d": "dir", "l": "link -> " + str(target)}.get(mode[0], "file")
    return entries


def control_field(deb, field):
    result = run(["dpkg-deb", "--field", deb, field])
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def depends_names(deb):
    return {alternative.strip().split()[0]
            for dependency in control_field(deb, "Depends").split(",")
            for alternative in dependency.split("|")}


STAND_IN_HELPER = """#!/bin/sh
# Stands in for the update helper: records that it was started.
echo started > %s
"""
SOURCE_FILE = "etc/apt/sources.list.d/ervo-studio.sources"
KEYRING_FILE = "usr/share/keyrings/ervo-studio-archive-keyring.gpg"
PACKAGE_DEB = os.path.join(HERE, "..", "..", "scripts", "package-deb.sh")


def scratch_folder(name):
    """A fresh folder of this test's own, beside the package folder in the build."""
    folder = os.path.join(os.path.dirname(os.path.abspath(DEB_FOLDER)), name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deb = the_deb()
        cls.tree = tempfile.mkdtemp(prefix="ervo-deb-tree-")
        extracted = run(["dpkg-deb", "--extract", cls.deb, cls.tree])
        assert extracted.returncode == 0, extracted.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tree, ignore_errors=True)

    def test_lintian_reports_no_error_or_warning(self):
        result = run(["lintian", "--fail-on", "error,warning", "--display-info", self.deb])
        tags = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual(tags, [], result.stdout)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_desktop_entry_is_valid_and_starts_the_packaged_launcher(self):
        entry = os.path.join(self.tree, "usr/share/applications/%s.desktop" % APP_ID)
        result = run(["desktop-file-validate", entry])
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))
        with open(entry) as text:
            keys = dict(line.split("=", 1) for line in text.read().splitlines() if "=" in line)
        self.assertEqual(keys["Exec"], "ervo-studio")
        self.assertEqual(keys["Icon"], APP_ID)
        self.assertEqual(os.path.realpath(os.path.join(self.tree, "usr/bin", keys["Exec"])),
                         os.path.realpath(os.path.join(self.tree, LIB, "ervo-studio")))

    def test_metainfo_is_valid_and_names_this_release(self):
        metainfo = os.path.join(self.tree, "usr/share/metainfo/%s.metainfo.xml" % APP_ID)
        result = run(["appstreamcli", "validate", "--no-net", "--pedantic", metainfo])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(metainfo) as source:
            text = source.read()
        self.assertIn('<launchable type="desktop-id">%s.desktop</launchable>' % APP_ID, text)
        self.assertIn('<release version="%s" ' % VERSION, text)

    def test_contents_version_and_computed_dependencies(self):
        entries = package_entries(self.deb)
        files = {name for name, kind in entries.items() if kind != "dir"}
        # Built without a repository address: no apt source, no key.
        self.assertEqual(files, EXPECTED_FILES)
        self.assertFalse([name for name in entries if name.startswith("etc")], entries)
        self.assertEqual(entries["usr/bin/ervo-studio"], "link -> ../lib/ervo-studio/ervo-studio")
        self.assertEqual(control_field(self.deb, "Package"), PACKAGE)
        self.assertEqual(control_field(self.deb, "Version"), VERSION)
        missing = EXPECTED_DEPENDENCIES - depends_names(self.deb)
        self.assertEqual(missing, set(), control_field(self.deb, "Depends"))
        self.assertEqual(UPDATE_FLOW_DEPENDENCIES & depends_names(self.deb), set(), control_field(self.deb, "Depends"))
        mode = os.stat(os.path.join(self.tree, LIB, "ervo-studio")).st_mode
        self.assertEqual(stat.S_IMODE(mode), 0o755)

    def test_packaged_shell_leaves_updates_to_the_package_manager(self):
        # The extracted tree is the installed layout; a stand-in helper put where the shell starts its update helper
        # would record its start.
        self.assertEqual(build_settings.of_executable(DEB_SHELL)["bundle_type"], "deb")
        folder = os.path.join(self.tree, LIB)
        record = os.path.join(self.tree, "helper-started")
        helper = os.path.join(folder, "ervo-update")
        self.assertFalse(os.path.lexists(helper))
        try:
            with open(helper, "w") as out:
                out.write(STAND_IN_HELPER % record)
            os.chmod(helper, 0o755)
            with TestServer({"/studio": PAGE}) as server, harness.Desktop() as desktop:
                with harness.Shell(os.path.join(folder, "ervo-studio"), desktop, built_as=DEB_SHELL,
                                   env={"ERVO_STUDIO_URL": server.url("/studio")}) as shell:
                    shell.wait_for_stdout(harness.PAGE_LOAD)
                    shell.close_window()
                    self.assertEqual(shell.wait_exit(), 0)
                    self.assertEqual(shell.stderr_lines, [])
        finally:
            os.remove(helper)
        self.assertFalse(os.path.exists(record), "the package's shell started an update helper")


class RepositoryPackage(unittest.TestCase):
    """The package of the same build made with the maker's APT repository (ERVO_APT_REPOSITORY, ERVO_APT_KEYRING)."""

    def package(self, folder, **settings):
        env = dict(os.environ, ERVO_BUILD_DIR=build_settings_dir(), TMPDIR=folder)
        env.update(settings)
        return run([PACKAGE_DEB, VERSION, os.path.join(folder, "out")], env=env)

    def test_source_and_key_installed_with_the_package_and_lintian_clean(self):
        # The key's bytes are packaged as they are (the APT repository test signs with a real one).
        folder = scratch_folder("repository-package")
        keyring = os.path.join(folder, "archive-keyring.gpg")
        with open(keyring, "wb") as key:
            key.write(b"\x98\x33\x04 a public key packet")
        address = "https://studio.example/apt"
        packaged = self.package(folder, ERVO_APT_REPOSITORY=address, ERVO_APT_KEYRING=keyring)
        self.assertEqual(packaged.returncode, 0, packaged.stderr)
        deb = packaged.stdout.strip()
        entries = package_entries(deb)
        files = {name for name, kind in entries.items() if kind != "dir"}
        self.assertEqual(files, EXPECTED_FILES | {SOURCE_FILE, KEYRING_FILE})
        tree = os.path.join(folder, "tree")
        self.assertEqual(run(["dpkg-deb", "--extract", deb, tree]).returncode, 0)
        with open(os.path.join(tree, SOURCE_FILE)) as source:
            fields = dict(line.split(": ", 1) for line in source.read().splitlines()
                          if line and not line.startswith("#"))
        self.assertEqual(fields, {"Types": "deb", "URIs": address, "Suites": "stable", "Components": "main",
                                  "Signed-By": "/" + KEYRING_FILE})
        with open(os.path.join(tree, KEYRING_FILE), "rb") as packaged_key, open(keyring, "rb") as key:
            self.assertEqual(packaged_key.read(), key.read())
        for name in (SOURCE_FILE, KEYRING_FILE):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(tree, name)).st_mode), 0o644, name)
        control = os.path.join(folder, "control")
        self.assertEqual(run(["dpkg-deb", "--control", deb, control]).returncode, 0)
        with open(os.path.join(control, "conffiles")) as conffiles:
            self.assertEqual(conffiles.read(), "/" + SOURCE_FILE + "\n")
        result = run(["lintian", "--fail-on", "error,warning", "--display-info", deb])
        tags = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual(tags, [], result.stdout)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_settings_that_cannot_make_a_source_are_refused(self):
        folder = scratch_folder("repository-package-refused")
        keyring = os.path.join(folder, "archive-keyring.gpg")
        with open(keyring, "wb") as key:
            key.write(b"\x98\x33\x04 a public key packet")
        armored = os.path.join(folder, "archive-keyring.asc")
        with open(armored, "w") as key:
            key.write("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n-----END PGP PUBLIC KEY BLOCK-----\n")
        cases = [
            ("an address without a key", {"ERVO_APT_REPOSITORY": "https://studio.example/apt"}, "ERVO_APT_KEYRING"),
            ("a key without an address", {"ERVO_APT_KEYRING": keyring}, "ERVO_APT_REPOSITORY"),
            ("a key file that is missing", {"ERVO_APT_REPOSITORY": "https://studio.example/apt",
                                            "ERVO_APT_KEYRING": keyring + ".missing"}, "ERVO_APT_KEYRING"),
            ("not an address", {"ERVO_APT_REPOSITORY": "studio.example/apt", "ERVO_APT_KEYRING": keyring},
             "is not an http:// or https:// address"),
            ("a second line", {"ERVO_APT_REPOSITORY": "https://studio.example/apt\nSigned-By: /tmp/k",
                               "ERVO_APT_KEYRING": keyring}, "is not an http:// or https:// address"),
            ("a space", {"ERVO_APT_REPOSITORY": "https://studio.example/apt https://other.test/",
                         "ERVO_APT_KEYRING": keyring}, "is not an http:// or https:// address"),
            ("an armored key", {"ERVO_APT_REPOSITORY": "https://studio.example/apt", "ERVO_APT_KEYRING": armored},
             "apt's Signed-By needs the binary form"),
        ]
        for name, settings, expected in cases:
            with self.subTest(name):
                refused = self.package(folder, **settings)
                self.assertEqual(refused.returncode, 2, refused.stderr)
                self.assertIn(expected, refused.stderr)
                self.assertFalse(os.path.exists(os.path.join(folder, "out")))


def build_settings_dir():
    """The build this test belongs to: the package's shell lives in BUILD/src/main."""
    return os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(DEB_SHELL))))


def package_known_to_dpkg(name):
    result = run(["dpkg-query", "--show", "--showformat", "${db:Status-Status}", name])
    return result.returncode == 0 and result.stdout.strip() not in ("", "not-installed")


class Signals:
    """A test stopped from outside still removes what it installed: SIGTERM and SIGHUP become KeyboardInterrupt,
    so that the finally clauses run, except while apt or dpkg work, which must never be cut short (an interrupted
    dpkg blocks every later install on the machine); there the signal waits until they are done."""
    deferring = False
    pending = None

    @classmethod
    def install(cls):
        for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            signal.signal(number, cls._arrived)

    @classmethod
    def _arrived(cls, number, frame):
        if cls.deferring:
            cls.pending = number
        else:
            raise KeyboardInterrupt("signal %d" % number)

    @classmethod
    @contextlib.contextmanager
    def deferred(cls):
        cls.deferring = True
        try:
            yield
        finally:
            cls.deferring = False
            if cls.pending is not None:
                number, cls.pending = cls.pending, None
                raise KeyboardInterrupt("signal %d" % number)


def apt_get(*args):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    # In a session of its own, so that a signal to the test's process group never reaches apt or dpkg either.
    with Signals.deferred():
        process = subprocess.Popen(["apt-get", "-y", "-o", "DPkg::Lock::Timeout=" + APT_LOCK_TIMEOUT] + list(args),
                                   env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True, start_new_session=True)
        output, _ = process.communicate()
    return subprocess.CompletedProcess(process.args, process.returncode, output, "")


def purge(names):
    """Purges those of `names` that dpkg knows, then drops the mark; returns what apt said."""
    known = [name for name in names if package_known_to_dpkg(name)]
    output = ""
    if known:
        result = apt_get("purge", *known)
        assert result.returncode == 0, result.stdout
        output = result.stdout
    with contextlib.suppress(FileNotFoundError):
        os.remove(INSTALLED_MARK)
    return output


def packages_in(apt_output, action):
    """Names of the packages on apt's lines that begin with `action` ("Inst ", "Unpacking ", "Removing ")."""
    return [line[len(action):].split()[0].split(":")[0] for line in apt_output.splitlines() if line.startswith(action)]


class Installed(unittest.TestCase):
    def test_install_start_the_installed_shell_and_remove(self):
        if os.geteuid() != 0:
            self.skipTest("installing a package system-wide needs root (as in CI)")
        deb = the_deb()
        entries = package_entries(deb)
        with machine_wide_lock(INSTALL_LOCK):
            if os.path.exists(INSTALLED_MARK):
                purge([PACKAGE])  # left by a run that was killed outright
            if package_known_to_dpkg(PACKAGE):
                self.skipTest("%s is already installed on this system; the test would replace it" % PACKAGE)
            # apt reads a local package as its unprivileged user: a copy in a folder it may enter.
            scratch = tempfile.mkdtemp(prefix="ervo-deb-install-")
            try:
                os.chmod(scratch, 0o755)
                local_deb = os.path.join(scratch, os.path.basename(deb))
                shutil.copyfile(deb, local_deb)
                os.chmod(local_deb, 0o644)
                self.install_use_and_remove(local_deb, entries)
            finally:
                shutil.rmtree(scratch, ignore_errors=True)

    def install_use_and_remove(self, local_deb, entries):
        # Everything the package depends on is installed already (the build needed it): apt is to fetch and install
        # nothing else. Other packages on this shared machine may come and go meanwhile; only this one is touched.
        planned = apt_get("install", "--simulate", "--no-install-recommends", local_deb)
        self.assertEqual(planned.returncode, 0, planned.stdout)
        self.assertEqual(packages_in(planned.stdout, "Inst "), [PACKAGE], planned.stdout)
        try:
            with open(INSTALLED_MARK, "w") as mark:
                mark.write(PACKAGE + "\n")
            installed = apt_get("install", "--no-install-recommends", local_deb)
            self.assertEqual(installed.returncode, 0, installed.stdout)
            self.assertEqual(packages_in(installed.stdout, "Unpacking "), [PACKAGE], installed.stdout)
            self.assert_installed(entries)
            self.assert_installed_shell_loads_a_page()
        finally:
            removed = purge([PACKAGE])
        self.assertEqual(packages_in(removed, "Removing "), [PACKAGE], removed)
        self.assertFalse(package_known_to_dpkg(PACKAGE))
        left = [name for name, kind in entries.items() if kind != "dir" and os.path.lexists("/" + name)]
        self.assertEqual(left, [])
        self.assertFalse(os.path.lexists("/" + LIB))

    def assert_installed(self, entries):
        for name, kind in entries.items():
            path = "/" + name
            if kind == "dir":
                self.assertTrue(os.path.isdir(path), path)
            elif kind.startswith("link -> "):
                self.assertEqual(os.readlink(path), kind[len("link -> "):], path)
            else:
                self.assertTrue(os.path.isfile(path), path)
        self.assertEqual(shutil.which("ervo-studio"), "/usr/bin/ervo-studio")

    def assert_installed_shell_loads_a_page(self):
        with TestServer({"/studio": PAGE}) as server, harness.Desktop() as desktop:
            url = server.url("/studio")
            with harness.Shell(shutil.which("ervo-studio"), desktop, built_as=DEB_SHELL,
                               env={"ERVO_STUDIO_URL": url}) as shell:
                shell.wait_for_stdout(harness.PAGE_LOAD)
                self.assertEqual(shell.stdout_lines[0], '[bench] {"phase":"launch","url":%s}' % json.dumps(url))
                self.assertIn("/studio", [request["path"] for request in server.requests])
                self.assertEqual(os.readlink("/proc/%d/exe" % shell.process.pid), "/" + LIB + "/ervo-studio")
                shell.close_window()
                self.assertEqual(shell.wait_exit(), 0)


if __name__ == "__main__":
    Signals.install()
    program = unittest.main(argv=[sys.argv[0]] + sys.argv[3:], exit=False, verbosity=2)
    outcome = program.result
    if not outcome.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if outcome.skipped and outcome.testsRun == len(outcome.skipped) else 0)
